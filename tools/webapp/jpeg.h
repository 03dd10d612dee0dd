#pragma once

// Small generated JPEG images: the seeded guests' selfies and the sample photos.

#include <string>

namespace webapp {

// A 64x64 baseline JPEG of a face on a background whose colour depends on seed.
std::string face_jpeg(int seed);

// A 64x64 baseline JPEG of a crowd scene that matches no face_jpeg.
std::string crowd_jpeg(int seed);

} // namespace webapp
