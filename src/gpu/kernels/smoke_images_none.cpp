// PLACEHOLDER: no embedded smoke images until the kernel build lands.
#include "gpu/kernels/smoke_images.h"

const gpu_embedded_image* gpu_smoke_image_for(int) { return nullptr; }
