"""Which guests a photo's faces show: each face is its nearest guest's, when near enough."""

import numpy as np

# Euclidean distance between two descriptors below which they are taken for one
# person; how it was chosen is in the README ("How the matcher decides").
MATCH_DISTANCE = 0.5


class Gallery:
    """The guests' descriptors, one row each."""

    def __init__(self):
        self.names = []
        self.vectors = np.zeros((0, 128), dtype=np.float32)

    def __len__(self):
        return len(self.names)

    def add(self, name, vector):
        """Adds a guest, or replaces the descriptor of one already there."""
        if name in self.names:
            self.vectors[self.names.index(name)] = vector
        else:
            self.names.append(name)
            self.vectors = np.vstack([self.vectors, vector.reshape(1, 128)])

    def matches(self, descriptors):
        """The guests, in name order, that some face of DESCRIPTORS (n, 128) shows."""
        if not self.names or len(descriptors) == 0:
            return []
        distances = np.linalg.norm(descriptors[:, None, :] - self.vectors[None, :, :], axis=2)
        nearest = distances.argmin(axis=1)
        close = distances[np.arange(len(descriptors)), nearest] < MATCH_DISTANCE
        return sorted({self.names[i] for i in nearest[close]})
