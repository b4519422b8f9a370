// The smoke-test kernel images carried inside the program, one per capability the build made
// (none when the build had no nvcc).
#pragma once

#include <cstddef>

struct gpu_embedded_image {
  int capability;  // major * 10 + minor
  const unsigned char* bytes;
  size_t size;
};

// The image for a device of this capability: the same capability, else the highest lower one of
// the same major (binary compatibility within a major); null when there is none.
const gpu_embedded_image* gpu_smoke_image_for(int capability);

// Every embedded image, in ascending capability (count 0 without nvcc).
struct gpu_embedded_image_table {
  const gpu_embedded_image* images;
  size_t count;
};
gpu_embedded_image_table gpu_smoke_images();

// The rule of gpu_smoke_image_for over any table.
const gpu_embedded_image* gpu_pick_image(const gpu_embedded_image* images, size_t count,
                                         int capability);
