// Segments a photograph with the tarvel library, as `tarvel 0.5 500 20 in out 1 1 csr 1` does,
// and says how many regions it found.
//
//   segment_photo input.ppm output.ppm
#include <iostream>
#include <memory>
#include <new>
#include <string>

#include "graph/kelo_segment_rgb.h"
#include "image/image.h"
#include "image/ppm.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: segment_photo input.ppm output.ppm\n";
        return 1;
    }
    const std::string input = argv[1];
    const std::string output = argv[2];
    try {
        std::unique_ptr<tarvel::ImageRgb> photo(tarvel::LoadPpm(input));
        tarvel::ImageRgb regions(photo->width, photo->height);
        // Colour, smoothed with sigma 0.5, k 500, regions below 20 pixels merged, rounded
        // counting sort.
        tarvel::KeloSegmentRgb segmenter(photo->width, photo->height, true, true);
        segmenter.Run(*photo, &regions, 0.5f, 500.0f, 20, "csr");
        std::string reason;
        if (!tarvel::SavePpm(regions, output, &reason)) {
            std::cerr << "segment_photo: " << output << ": " << reason << "\n";
            return 1;
        }
        std::cout << input << ": " << photo->width << " x " << photo->height << ", "
                  << segmenter.componentCount << " regions\n";
    } catch (const tarvel::pnm_error& error) {
        std::cerr << "segment_photo: " << input << ": " << error.reason() << "\n";
        return 1;
    } catch (const std::bad_alloc&) {
        std::cerr << "segment_photo: " << input << ": not enough memory\n";
        return 1;
    }
    return 0;
}
