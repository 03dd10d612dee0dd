#pragma once

// Small generated JPEG images, for uploads that need a valid JPEG and no face.

#include <string>

namespace webapp {

// A 64x64 baseline JPEG of a face on a background whose colour depends on seed.
std::string face_jpeg(int seed);

} // namespace webapp
