// Reads any image tarvel reads, segments it with the default options, and writes its label map
// and a picture of every region in its mean colour:
//   segment_photo photo.jpg labels.npy mean.png
#include <tarvel/tarvel.h>

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: segment_photo INPUT LABELS.npy|.pgm|.png PICTURE.png|.ppm\n";
        return 1;
    }
    try {
        const tarvel::Image image = tarvel::ReadImage(argv[1]);
        const tarvel::Segmentation regions = tarvel::Segment(image);
        tarvel::WriteLabelMap(regions, argv[2]);
        tarvel::WritePicture(tarvel::PaintRegions(regions, image, tarvel::Paint::kMean), argv[3]);
        std::cout << argv[1] << ": " << regions.count()
                  << (regions.count() == 1 ? " region\n" : " regions\n");
    } catch (const std::exception& error) {
        std::cerr << "segment_photo: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
