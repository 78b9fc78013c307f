// Segments a photograph with the tarvel library as `tarvel 0.5 500 20 in out 1 1 csr 1` does,
// paints the regions as that command does, and says which stages ran and how many regions it
// found.
//
//   segment_photo input.ppm output.ppm
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "graph/kelo_segment_rgb.h"
#include "image/image.h"
#include "image/ppm.h"
#include "platform/stage_report.h"
#include "render/root_colours.h"
#include "segment/region_labels.h"

namespace {

// Keeps the label of every stage the segmenter reports.
class StageNames final : public tarvel::StageSink {
  public:
    void Report(int32_t /*width*/, int32_t /*height*/, const char* label,
                double /*milliseconds*/) override {
        names.push_back(label);
    }
    std::vector<std::string> names;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: segment_photo input.ppm output.ppm\n";
        return 1;
    }
    const std::string input = argv[1];
    const std::string output = argv[2];
    try {
        std::unique_ptr<tarvel::ImageRgb> photo(tarvel::LoadPpm(input));
        const int32_t width = photo->width;
        const int32_t height = photo->height;

        // Colour, smoothed with sigma 0.5, k 500, regions below 20 pixels merged, rounded
        // counting sort.
        tarvel::KeloSegmentRgb segmenter(width, height, true, true);
        StageNames stages;
        segmenter.Run(*photo, 0.5f, 500.0f, 20, "csr", &stages);

        tarvel::ImageRgb picture(width, height);
        tarvel::ColorRegions(segmenter.forest, &picture);
        std::string reason;
        if (!tarvel::SavePpm(picture, output, &reason)) {
            std::cerr << "segment_photo: " << output << ": " << reason << "\n";
            return 1;
        }

        std::vector<int32_t> labels(static_cast<std::size_t>(width) * height);
        tarvel::RegionTable regions = tarvel::LabelRegions(segmenter.forest, labels.data());
        std::cout << "stages:";
        for (const std::string& name : stages.names) std::cout << ' ' << name;
        std::cout << "\n"
                  << input << ": " << width << " x " << height << ", " << regions.Count()
                  << " regions\n";
    } catch (const std::exception& error) {
        std::cerr << "segment_photo: " << input << ": " << error.what() << "\n";
        return 1;
    }
    return 0;
}
