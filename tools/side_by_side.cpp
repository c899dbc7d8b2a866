// velmane-side-by-side [OPTIONS] OUTPUT [--label TEXT] PICTURE...: puts
// pictures of one height next to each other, left to right, as one 8-bit
// colour picture, each under the caption given with --label before it.
// `make run` uses it to show the input beside the results of the examples,
// and a depth map beside its cleaned versions.
//
// Options:
//   --height H          each picture scaled to H rows first
//   --crop X Y W H      each picture cut to that rectangle first (before --height)
//   --depth LOW HIGH    one-channel 16-bit pictures shown in a colour map from
//                       LOW (dark blue) to HIGH (yellow), their 0s in black
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct Layout {
    int height = 0;       // rows of every panel; 0: as the pictures are
    cv::Rect crop;        // empty: the whole picture
    double depthLow = 0;  // the colour map's range, when depthHigh > depthLow
    double depthHigh = 0;
};

struct Panel {
    std::string path;
    std::string label;
};

// A one-channel 16-bit map in the colour map: LOW..HIGH spread over the
// map's 256 colours, 0 (no value) black.
cv::Mat depthColours(const cv::Mat& map, const Layout& layout) {
    cv::Mat scaled;
    const double range = layout.depthHigh - layout.depthLow;
    map.convertTo(scaled, CV_8U, 255.0 / range, -255.0 * layout.depthLow / range);
    cv::Mat colours;
    cv::applyColorMap(scaled, colours, cv::COLORMAP_VIRIDIS);
    colours.setTo(cv::Scalar::all(0), map == 0);
    return colours;
}

// An 8-bit colour version of any picture: 16-bit and float values are
// scaled to 8 bits (float pictures are taken to run from 0 to 1).
cv::Mat asColour8(const cv::Mat& picture, const Layout& layout) {
    if (picture.type() == CV_16UC1 && layout.depthHigh > layout.depthLow) {
        return depthColours(picture, layout);
    }
    cv::Mat eightBit = picture;
    if (picture.depth() == CV_16U) {
        picture.convertTo(eightBit, CV_8U, 1.0 / 257.0);
    } else if (picture.depth() != CV_8U) {
        picture.convertTo(eightBit, CV_8U, 255.0);
    }
    cv::Mat colour;
    switch (eightBit.channels()) {
        case 1:
            cv::cvtColor(eightBit, colour, cv::COLOR_GRAY2BGR);
            return colour;
        case 4:
            cv::cvtColor(eightBit, colour, cv::COLOR_BGRA2BGR);
            return colour;
        default:
            return eightBit;
    }
}

// The picture scaled to the given number of rows (area averaging, which
// keeps fine detail from aliasing); unchanged when rows is 0.
cv::Mat scaledToRows(const cv::Mat& picture, int rows) {
    if (rows <= 0 || rows == picture.rows) {
        return picture;
    }
    const double scale = static_cast<double>(rows) / picture.rows;
    const int cols = std::max(1, static_cast<int>(std::lround(picture.cols * scale)));
    cv::Mat scaled;
    cv::resize(picture, scaled, cv::Size(cols, rows), 0, 0, cv::INTER_AREA);
    return scaled;
}

// The panel with its caption in a white band above it, the text made
// smaller until it fits the panel's width.
cv::Mat captioned(const cv::Mat& panel, const std::string& label) {
    if (label.empty()) {
        return panel;
    }
    constexpr int font = cv::FONT_HERSHEY_SIMPLEX;
    constexpr int margin = 4;
    double size = 0.5;
    int baseline = 0;
    cv::Size text = cv::getTextSize(label, font, size, 1, &baseline);
    while (text.width > panel.cols - 2 * margin && size > 0.25) {
        size *= 0.9;
        text = cv::getTextSize(label, font, size, 1, &baseline);
    }
    const int band = text.height + baseline + 2 * margin;
    cv::Mat result(panel.rows + band, panel.cols, CV_8UC3, cv::Scalar::all(255));
    panel.copyTo(result(cv::Rect(0, band, panel.cols, panel.rows)));
    const cv::Point origin((panel.cols - text.width) / 2, margin + text.height);
    cv::putText(result, label, origin, font, size, cv::Scalar::all(30), 1, cv::LINE_AA);
    return result;
}

// The options before OUTPUT; false when one of them is wrong.
bool readLayout(int argc, char** argv, int& next, Layout& layout) {
    while (next < argc && std::strncmp(argv[next], "--", 2) == 0) {
        const std::string option = argv[next];
        const auto number = [&](int offset) { return std::atof(argv[next + offset]); };
        if (option == "--height" && next + 1 < argc) {
            layout.height = static_cast<int>(number(1));
            if (layout.height <= 0) {
                return false;
            }
            next += 2;
        } else if (option == "--crop" && next + 4 < argc) {
            layout.crop = cv::Rect(static_cast<int>(number(1)), static_cast<int>(number(2)),
                                   static_cast<int>(number(3)), static_cast<int>(number(4)));
            if (layout.crop.empty()) {
                return false;
            }
            next += 5;
        } else if (option == "--depth" && next + 2 < argc) {
            layout.depthLow = number(1);
            layout.depthHigh = number(2);
            if (!(layout.depthHigh > layout.depthLow)) {
                return false;
            }
            next += 3;
        } else {
            return false;
        }
    }
    return true;
}

// The pictures after OUTPUT, each with the label given before it.
bool readPanels(int argc, char** argv, int next, std::vector<Panel>& panels) {
    std::string label;
    for (; next < argc; ++next) {
        if (std::strcmp(argv[next], "--label") == 0) {
            if (next + 1 >= argc) {
                return false;
            }
            label = argv[++next];
            continue;
        }
        panels.push_back({argv[next], label});
        label.clear();
    }
    return !panels.empty() && label.empty();
}

}  // namespace

int main(int argc, char** argv) {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    Layout layout;
    std::vector<Panel> panels;
    int next = 1;
    if (!readLayout(argc, argv, next, layout) || next >= argc ||
        !readPanels(argc, argv, next + 1, panels)) {
        std::cerr << "usage: velmane-side-by-side [--height H] [--crop X Y W H] [--depth LOW HIGH]"
                     " OUTPUT [--label TEXT] PICTURE...\n";
        return 2;
    }
    const char* output = argv[next];
    std::vector<cv::Mat> row;
    int firstRows = 0;
    for (const Panel& panel : panels) {
        cv::Mat picture = cv::imread(panel.path, cv::IMREAD_UNCHANGED);
        if (picture.empty()) {
            std::cerr << "velmane-side-by-side: " << panel.path << ": cannot read it\n";
            return 1;
        }
        if (!layout.crop.empty()) {
            const cv::Rect inside = layout.crop & cv::Rect(0, 0, picture.cols, picture.rows);
            if (inside != layout.crop) {
                std::cerr << "velmane-side-by-side: " << panel.path
                          << ": the crop does not fit in its " << picture.cols << " x "
                          << picture.rows << " pixels\n";
                return 1;
            }
            picture = picture(layout.crop);
        }
        if (!row.empty() && picture.rows != firstRows) {
            std::cerr << "velmane-side-by-side: " << panel.path << ": " << picture.rows
                      << " rows, the first picture has " << firstRows << "\n";
            return 1;
        }
        firstRows = picture.rows;
        row.push_back(
            captioned(scaledToRows(asColour8(picture, layout), layout.height), panel.label));
    }
    // Captions of different sizes, or none, side by side: every panel gets a
    // white band above it up to the tallest one, and a white gap to its left
    // but the first.
    int tallest = 0;
    for (const cv::Mat& panel : row) {
        tallest = std::max(tallest, panel.rows);
    }
    constexpr int gap = 4;
    for (std::size_t i = 0; i < row.size(); ++i) {
        cv::copyMakeBorder(row[i], row[i], tallest - row[i].rows, 0, i == 0 ? 0 : gap, 0,
                           cv::BORDER_CONSTANT, cv::Scalar::all(255));
    }
    cv::Mat picture;
    cv::hconcat(row, picture);
    try {
        // The strongest PNG compression: the pictures are small, and some of
        // them are kept in the repository.
        if (cv::imwrite(output, picture, {cv::IMWRITE_PNG_COMPRESSION, 9})) {
            return 0;
        }
    } catch (const cv::Exception&) {
    }
    std::cerr << "velmane-side-by-side: " << output << ": cannot write it\n";
    return 1;
}
