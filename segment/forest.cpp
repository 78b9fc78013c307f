#include "segment/forest.h"

namespace tarvel {

void KeloSegment::InitForest() {
    componentCount = width * height;
    for (int32_t i = 0; i < componentCount; ++i) {
        elements[i] = SetElement{0, i, 1, 0};
    }
}

}  // namespace tarvel
