// The benchmarks' pictures: mosaics of one real picture.
#ifndef VELMANE_BENCH_MOSAIC_HPP_INCLUDED
#define VELMANE_BENCH_MOSAIC_HPP_INCLUDED

#include <opencv2/core.hpp>

namespace velmane_bench {

// The picture tiled across x down, every other tile mirrored so that the
// seams continue the picture's texture instead of cutting it.
inline cv::Mat mirroredMosaic(const cv::Mat& tile, int across, int down) {
    cv::Mat mosaic(tile.rows * down, tile.cols * across, tile.type());
    for (int j = 0; j < down; ++j) {
        for (int i = 0; i < across; ++i) {
            cv::Mat place = mosaic(cv::Rect(i * tile.cols, j * tile.rows, tile.cols, tile.rows));
            const bool flipX = i % 2 == 1;
            const bool flipY = j % 2 == 1;
            if (flipX || flipY) {
                cv::flip(tile, place, flipX && flipY ? -1 : (flipX ? 1 : 0));
            } else {
                tile.copyTo(place);
            }
        }
    }
    return mosaic;
}

}  // namespace velmane_bench

#endif  // VELMANE_BENCH_MOSAIC_HPP_INCLUDED
