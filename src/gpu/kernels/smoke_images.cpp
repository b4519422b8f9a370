// Picks the embedded smoke image for a device: a cubin runs on its own capability and on later
// minor versions of the same major.
#include "gpu/kernels/smoke_images.h"

const gpu_embedded_image* gpu_pick_image(const gpu_embedded_image* images, size_t count,
                                         int capability) {
  const gpu_embedded_image* best = nullptr;
  for (size_t i = 0; i < count; ++i) {
    const gpu_embedded_image& image = images[i];
    if (image.capability / 10 != capability / 10 || image.capability > capability) continue;
    if (best == nullptr || image.capability > best->capability) best = &image;
  }
  return best;
}

const gpu_embedded_image* gpu_smoke_image_for(int capability) {
  const gpu_embedded_image_table table = gpu_smoke_images();
  return gpu_pick_image(table.images, table.count, capability);
}
