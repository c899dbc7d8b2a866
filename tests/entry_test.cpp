// The filter entry: checks, the channel pipeline, and whole-picture results.
#include "test_support.hpp"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using velmane::FilterOptions;
using velmane_test::identical;
using velmane_test::loadPicture;
using velmane_test::randomImage;
using velmane_test::randomMask;
using velmane_test::rejection;
using velmane_test::toUnitFloat;

// The messages quote these conditions word for word, spacing included, so the strings must be kept
// exactly as the library gives them.
const char* const inputText = "I.depth() == CV_32F || I.depth() == CV_8U || I.depth() == CV_16U";
const char* const guideText = "F.depth() == CV_8U && (F.channels()==1 || F.channels()==3)";

// Returns a new single-channel image of the same size and depth. The pictures are taken as BGR, so
// the channel order matters for the gray values.
cv::Mat gray(const cv::Mat& picture) {
    cv::Mat result;
    cv::cvtColor(picture, result, cv::COLOR_BGR2GRAY);
    return result;
}

// Fixes sigma at 25.5 and leaves radius and threads at their defaults. Tests that need other
// options call guidedMedianFilter directly.
cv::Mat filter(const cv::Mat& I, const cv::Mat& F, const std::string& kind = "exp",
               const cv::Mat& mask = cv::Mat()) {
    return velmane::guidedMedianFilter(I, F, 25.5f, kind, mask);
}

// Image and guide are 8 x 9 rather than square, so a message that swapped rows and columns would
// be noticed. The case with a bad input and a bad guide pins the order of the checks: the input's
// type is named first.
TEST(EntryChecks, RejectionsNameTheViolatedCondition) {
    const cv::Mat image(8, 9, CV_8UC3, cv::Scalar(1, 2, 3));
    const cv::Mat guide(8, 9, CV_8UC1, cv::Scalar(4));
    const struct {
        const char* name;
        cv::Mat I;
        cv::Mat F;
        cv::Mat mask;
        std::string text;
    } cases[] = {
        {"signed 16-bit input", cv::Mat(8, 9, CV_16SC1, cv::Scalar(1)), guide, cv::Mat(),
         inputText},
        {"64-bit float input", cv::Mat(8, 9, CV_64FC3, cv::Scalar(1)), guide, cv::Mat(), inputText},
        {"signed 16-bit input and 4-channel guide", cv::Mat(8, 9, CV_16SC1, cv::Scalar(1)),
         cv::Mat(8, 9, CV_8UC4, cv::Scalar(0)), cv::Mat(), inputText},
        {"4-channel guide", image, cv::Mat(8, 9, CV_8UC4, cv::Scalar(0)), cv::Mat(), guideText},
        {"2-channel guide", image, cv::Mat(8, 9, CV_8UC2, cv::Scalar(0)), cv::Mat(), guideText},
        {"16-bit guide", image, cv::Mat(8, 9, CV_16UC1, cv::Scalar(0)), cv::Mat(), guideText},
        {"empty input", cv::Mat(), guide, cv::Mat(),
         "input is empty: expected an image with at least one pixel"},
        {"empty guide", image, cv::Mat(), cv::Mat(),
         "guide has 0 rows x 0 columns but the input has 8 rows x 9 columns: expected the same "
         "size"},
        {"guide of another size", image, cv::Mat(9, 8, CV_8UC1, cv::Scalar(0)), cv::Mat(),
         "guide has 9 rows x 8 columns but the input has 8 rows x 9 columns: expected the same "
         "size"},
        {"mask of another size", image, guide, cv::Mat(8, 8, CV_8UC1, cv::Scalar(1)),
         "mask has 8 rows x 8 columns but the input has 8 rows x 9 columns: expected the same "
         "size"},
        {"3-channel mask", image, guide, cv::Mat(8, 9, CV_8UC3, cv::Scalar(1)),
         "mask must be empty or a single-channel 8-bit image (CV_8UC1), got type CV_8UC3"},
        {"float with NaN", (cv::Mat_<float>(1, 2) << 0.5f, std::nanf("")),
         cv::Mat(1, 2, CV_8UC1, cv::Scalar(0)), cv::Mat(),
         "input holds NaN or an infinity: expected finite float values"},
    };
    for (const auto& c : cases) {
        // A clone, since the comparison after the call needs pixels that the call cannot reach.
        const cv::Mat before = c.I.clone();
        EXPECT_EQ(rejection([&] { filter(c.I, c.F, "exp", c.mask); }), c.text) << c.name;
        // A refused call must leave its input as it was. The case with NaN passes only because
        // identical takes a NaN as equal to its own copy, which an ordinary float comparison would
        // not.
        EXPECT_TRUE(identical(c.I, before)) << c.name;
    }
    // The image and guide are valid, so the thread count alone is refused. The value 0 is allowed
    // and means one thread per core.
    FilterOptions negativeThreads;
    negativeThreads.threads = -2;
    EXPECT_EQ(rejection([&] {
                  velmane::guidedMedianFilter(image, guide, 25.5f, "exp", cv::Mat(),
                                              negativeThreads);
              }),
              "threads must be 0 (one per core) or more, got -2");
}

TEST(EntryChecks, TooManyPixelsAreRejectedBeforeAnythingIsAllocated) {
    // The check takes bare numbers, so the test needs no image of that size. The limit 1073741823
    // is 2^30 - 1, and 40000 x 40000 = 1600000000 lies above it while still fitting a signed
    // 32-bit integer.
    EXPECT_EQ(rejection([] { velmane::checkPixelCount(40000, 40000); }),
              "image of 40000 rows x 40000 columns is too large: at most 1073741823 pixels are "
              "supported");
    // An empty string means nothing was thrown. 32768 x 32767 = 1073709056 is just within the
    // limit; one more column would make 2^30, one pixel too many.
    EXPECT_EQ(rejection([] { velmane::checkPixelCount(32768, 32767); }), "");
}

// The public sigma check refuses what a call refuses, in the same words, and
// accepts what it accepts.
TEST(EntryChecks, SigmaCheckAgreesWithTheCalls) {
    const cv::Mat guide(4, 5, CV_8UC1, cv::Scalar(7));
    // The table pins both the range and the kinds it applies to. The kinds "off" and "jac" take a
    // sigma of 0 or -5, which the others refuse. Near the lower end 1e-10 passes and 1e-11 does
    // not, and 1e11 is too large.
    const struct {
        float sigma;
        const char* kind;
        bool refused;
    } cases[] = {
        {0.0f, "exp", true},   {-1.0f, "iv1", true},  {std::nanf(""), "iv2", true},
        {1e11f, "exp", true},  {1e-11f, "odd", true}, {0.0f, "off", false},
        {-5.0f, "jac", false}, {25.5f, "exp", false}, {1e-10f, "iv2", false},
    };
    for (const auto& c : cases) {
        const std::string text = rejection([&] { velmane::checkSigma(c.sigma, c.kind); });
        EXPECT_EQ(text.empty(), !c.refused) << c.sigma << " " << c.kind << ": " << text;
        // Compares the two texts even when both are empty, so acceptance has to agree as well as
        // the wording.
        EXPECT_EQ(text, rejection([&] { velmane::prepareGuide(guide, c.sigma, c.kind); }))
            << c.sigma << " " << c.kind;
    }
}

// I and F one object, views, masks: the caller's images stay as they were.
TEST(EntryPipeline, CallersImagesAreLeftAlone) {
    cv::Mat picture = loadPicture("chelsea.png");
    const cv::Mat copy = picture.clone();
    // Input and guide share one buffer here. If the filter wrote into either of them while
    // working, the other would change under it and the result would differ from the call with
    // separate buffers.
    const cv::Mat same = filter(picture, picture);
    EXPECT_TRUE(identical(picture, copy));
    EXPECT_TRUE(identical(same, filter(copy, copy.clone())));
    // The result has memory of its own, so changing it later cannot alter the picture.
    EXPECT_NE(same.data, picture.data);

    std::mt19937 rng(1);
    const cv::Mat bigMask = randomMask(rng, picture.rows, picture.cols, 0.6);
    const cv::Rect view(13, 21, 150, 120);
    const cv::Mat maskBefore = bigMask.clone();
    for (const char* kind : {"exp", "jac"}) {
        // Input, guide and mask are all views with the row step of their parents. The copies have
        // tightly packed rows, so equal results show that the steps are respected for all three.
        const cv::Mat fromViews = filter(picture(view), picture(view), kind, bigMask(view));
        const cv::Mat fromCopies =
            filter(picture(view).clone(), picture(view).clone(), kind, bigMask(view).clone());
        EXPECT_TRUE(identical(fromViews, fromCopies)) << kind;
    }
    // Compared after both kinds have run, and over the whole parent images, so a write outside the
    // views would be found too.
    EXPECT_TRUE(identical(bigMask, maskBefore));
    EXPECT_TRUE(identical(picture, copy));
}

// The building blocks run in order (guide indexing, level maps, the core,
// restoration) give the call's result bit for bit: for 8-bit and float
// inputs of several channels, gray and colour guides, with and without mask.
// The blocks make the guide's whole index map; the call looks its indices
// up band by band. Guides that are views into larger pictures, one thread
// and several (bands of a few column groups), and a radius at which the
// bands share whole maps.
TEST(EntryPipeline, BuildingBlocksInOrderGiveTheCallsResult) {
    std::mt19937 rng(9);
    const int rows = 33;
    const int cols = 71;
    const cv::Mat bytes = randomImage(rng, rows, cols, CV_8UC4, 0, 255);
    // Dividing by 7 gives mostly fractional values of both signs, within about 142.9 of zero, so
    // the float path cannot pass by treating them as integers.
    const cv::Mat floats = randomImage(rng, rows, cols, CV_32FC2, -1000, 1000) / 7.0;
    // The parents are 40 x 80, which leaves a margin on all four sides of the 33 x 71 view.
    const cv::Rect view(5, 3, cols, rows);
    // The parent is a temporary, but the view shares ownership of its pixels and keeps them alive.
    const cv::Mat grayGuide = randomImage(rng, rows + 7, cols + 9, CV_8UC1, 0, 255)(view);
    const cv::Mat colourGuide = randomImage(rng, rows + 7, cols + 9, CV_8UC3, 0, 255)(view);
    const cv::Mat mask = randomMask(rng, rows, cols, 0.75);
    const struct {
        const char* name;
        cv::Mat input;
        cv::Mat guide;
        const char* kind;
        cv::Mat mask;
    } cases[] = {
        {"8-bit, gray guide, masked", bytes, grayGuide, "iv1", mask},
        {"8-bit, colour guide", bytes, colourGuide, "exp", cv::Mat()},
        {"float, gray guide", floats, grayGuide, "jac", cv::Mat()},
        {"float, colour guide, masked", floats, colourGuide, "iv2", mask},
    };
    for (const auto& c : cases) {
        // indexGuide replaces the guide by its index map in place, so it gets a clone and c.guide
        // stays usable for the calls below. It also sets up nF and W, so it must run before
        // filterLevels, which takes all three.
        cv::Mat indices = c.guide.clone();
        int nF = 256;
        velmane::WeightTable W;
        velmane::indexGuide(indices, nF, W, 25.5f, c.kind);
        // Radius 80 exceeds the greatest distance within a 33 x 71 image, 70 columns, so each
        // window holds the whole picture. Radius 3 gives windows of at most 7 x 7.
        for (const int radius : {3, 80}) {
            FilterOptions options;
            options.radius = radius;
            std::vector<cv::Mat> channels;
            // split copies the pixels, so the loop can overwrite each channel with its result
            // without touching the input.
            cv::split(c.input, channels);
            for (cv::Mat& channel : channels) {
                cv::Mat levels;
                // 8-bit values are levels already and need only a wider type. Other depths have to
                // be quantized to 0 to 255 first and restored afterwards.
                if (c.input.depth() == CV_8U) {
                    channel.convertTo(levels, CV_32S);
                    velmane::filterLevels(levels, indices, W, nF, c.mask, options)
                        .convertTo(channel, CV_8U);
                } else {
                    // quantizeChannel fills in the value that stands for each level, and
                    // restoreChannel reads it back. The array belongs to one channel and must not
                    // be mixed with the levels of another.
                    float levelValues[256];
                    velmane::quantizeChannel(channel, levels, levelValues);
                    velmane::restoreChannel(
                        velmane::filterLevels(levels, indices, W, nF, c.mask, options), levelValues,
                        channel);
                }
            }
            cv::Mat expected;
            cv::merge(channels, expected);
            // The expected picture is complete before the thread count is changed, so all three
            // calls are measured against the same blocks' result.
            for (const int threads : {1, 2, 3}) {
                options.threads = threads;
                EXPECT_TRUE(identical(
                    velmane::guidedMedianFilter(c.input, c.guide, 25.5f, c.kind, c.mask, options),
                    expected))
                    << c.name << ", radius " << radius << ", threads " << threads;
            }
        }
    }
}

// Float and 16-bit inputs whose channels differ in kind, each read where it
// lies among the others: more distinct values than are counted in a table
// (sorted on one thread, counted stripe by stripe and looked up among the
// starts on three), few values with zeros of both signs (the zero that
// stands for a level found among the pixels of its own channel), and
// integers.
// Every channel must come out as the blocks make it of the channel alone.
TEST(EntryPipeline, ChannelsReadWhereTheyLieGiveTheBlocksResult) {
    std::mt19937 rng(17);
    const int rows = 70;
    const int cols = 90;
    // Seven possible values, far fewer than the 256 levels, so a channel made of them can keep
    // each value as a level of its own.
    std::uniform_int_distribution<int> few(-3, 3);
    std::uniform_real_distribution<float> spread(-50.0f, 50.0f);
    std::uniform_int_distribution<int> wide(0, 65535);
    cv::Mat floats(rows, cols, CV_32FC3);
    cv::Mat sixteen(rows, cols, CV_16UC3);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            // One draw serves the middle channel of both images, so the place of a zero in the
            // float picture is the place of a 3 in the 16-bit one.
            const int k = few(rng);
            // One diagonal in five holds +0 and the rest -0. The two compare equal, so they share
            // a level, yet their bits differ and the restored zero must have the sign that the
            // blocks choose.
            const float zero = (x + y) % 5 == 0 ? 0.0f : -0.0f;
            floats.at<cv::Vec3f>(y, x) =
                cv::Vec3f(spread(rng), k == 0 ? zero : static_cast<float>(k) / 255.0f,
                          static_cast<float>(few(rng)));
            // The first channel can have up to 6300 different values, one for each pixel. The
            // second holds 0 to 5 and, for k = 3, the largest 16-bit value 65535. The third holds
            // the row number and so has 70 values in even bands.
            sixteen.at<cv::Vec3w>(y, x) = cv::Vec3w(
                static_cast<std::uint16_t>(wide(rng)),
                static_cast<std::uint16_t>(k == 3 ? 65535 : k + 3), static_cast<std::uint16_t>(y));
        }
    }
    const cv::Mat guide = randomImage(rng, rows, cols, CV_8UC3, 0, 255);
    const cv::Mat mask = randomMask(rng, rows, cols, 0.8);
    cv::Mat indices = guide.clone();
    int nF = 256;
    velmane::WeightTable W;
    velmane::indexGuide(indices, nF, W, 25.5f, "exp");
    for (const cv::Mat& input : {floats, sixteen}) {
        // At radius 40 a full window needs 81 rows and the image has 70, so every window is
        // clipped at the top or the bottom. At radius 3 most are complete.
        for (const int radius : {3, 40}) {
            FilterOptions options;
            options.radius = radius;
            std::vector<cv::Mat> channels;
            cv::split(input, channels);
            for (cv::Mat& channel : channels) {
                cv::Mat levels;
                // The values are floats for the 16-bit picture too. A float holds every whole
                // number up to 65535 exactly, so nothing is lost on the way back.
                float levelValues[256];
                velmane::quantizeChannel(channel, levels, levelValues);
                // The depth is passed so that the channel returns to the type of the input.
                // Without it the 16-bit channels could not be merged into a picture comparable
                // with the call's result.
                velmane::restoreChannel(
                    velmane::filterLevels(levels, indices, W, nF, mask, options), levelValues,
                    channel, input.depth());
            }
            cv::Mat expected;
            cv::merge(channels, expected);
            for (const int threads : {1, 3}) {
                options.threads = threads;
                EXPECT_TRUE(identical(
                    velmane::guidedMedianFilter(input, guide, 25.5f, "exp", mask, options),
                    expected))
                    << cv::depthToString(input.depth()) << ", radius " << radius << ", threads "
                    << threads;
            }
        }
    }
}

// With "off" and a gray guide the filter is the plain median, which OpenCV
// has for 8-bit pictures away from the border.
TEST(EntryResults, OffWithAGrayGuideIsTheMedianAwayFromTheBorder) {
    std::mt19937 rng(12);
    const cv::Mat photo = gray(loadPicture("coffee.png"));
    const cv::Mat noise = randomImage(rng, 120, 97, CV_8UC1, 0, 255);
    for (const cv::Mat& image : {photo, noise}) {
        cv::Mat blurred;
        cv::medianBlur(image, blurred, 21);
        // The kernel of 21 fits the default radius of 10. Closer than 10 pixels to the edge
        // medianBlur works with repeated pixels, while the filter works with a smaller window.
        const cv::Rect inner(10, 10, image.cols - 20, image.rows - 20);
        // The kind "cos" must give the plain median as well when the guide has one channel, so it
        // runs against the same blurred picture.
        for (const char* kind : {"off", "cos"}) {
            EXPECT_TRUE(identical(filter(image, image, kind)(inner), blurred(inner))) << kind;
        }
    }
}

// A gray-guided 8-bit picture against the brute-force oracle with the
// library's own weight table, wherever rounding cannot decide.
TEST(EntryResults, GrayGuideMatchesTheOracleWhereTheMarginIsClear) {
    const cv::Mat picture = loadPicture("astronaut.png")(cv::Rect(200, 150, 70, 60));
    const cv::Mat guide = gray(picture);
    std::vector<cv::Mat> channels;
    cv::split(picture, channels);
    for (const char* kind : {"exp", "iv1", "iv2", "jac"}) {
        // One call filters all three channels. The loop below then checks them one at a time,
        // since the oracle takes a single level map.
        const cv::Mat result = filter(picture, guide, kind);
        cv::Mat indices = guide.clone();
        int nF = 256;
        velmane::WeightTable W;
        // Done anew for each kind, as the weights depend on it. Sigma must be the 25.5 that filter
        // uses, or the oracle would judge with other weights.
        velmane::indexGuide(indices, nF, W, 25.5f, kind);
        for (int c = 0; c < 3; ++c) {
            cv::Mat levels;
            channels[c].convertTo(levels, CV_32S);
            cv::Mat margins;
            // The oracle needs the radius spelled out. The 10 has to match the default that the
            // filter call above relies on.
            const cv::Mat expected = velmane_test::bruteForceLevels(levels, indices, W, W.size(),
                                                                    cv::Mat(), 10, &margins);
            for (int y = 0; y < picture.rows; ++y) {
                for (int x = 0; x < picture.cols; ++x) {
                    // Below this margin the float sums may round to a neighbouring level without
                    // being wrong, so such pixels are left out.
                    if (margins.at<double>(y, x) > 1e-4) {
                        ASSERT_EQ(result.at<cv::Vec3b>(y, x)[c], expected.at<std::int32_t>(y, x))
                            << kind << " channel " << c << " at (" << y << ", " << x << ")";
                    }
                }
            }
        }
    }
}

// Every value k / 255 is a level of its own and the levels keep the order of
// the values, so the float picture gives the 8-bit result over 255.
TEST(EntryResults, FloatPictureGivesTheEightBitResultOver255) {
    const cv::Mat picture = loadPicture("coffee.png");
    const cv::Mat unit = toUnitFloat(picture);
    // The guide stays 8-bit for the float input as well, since the entry takes no other depth.
    // Both runs therefore use the same weights and can differ only in how the levels are made.
    for (const cv::Mat& guide : {picture, gray(picture)}) {
        const cv::Mat fromFloat = filter(unit, guide);
        ASSERT_EQ(fromFloat.type(), CV_32FC3);
        // An exact comparison works because both sides hold the same quotients: a byte k and the
        // level made from k / 255 lead to the same float.
        EXPECT_TRUE(identical(fromFloat, toUnitFloat(filter(picture, guide))))
            << guide.channels() << "-channel guide";
    }
}

// The float result holds only values of its input channel.
TEST(EntryResults, FloatResultValuesComeFromTheirChannel) {
    std::mt19937 rng(31);
    cv::Mat input(45, 38, CV_32FC2);
    std::normal_distribution<float> value(3.0f, 40.0f);
    for (auto it = input.begin<cv::Vec2f>(); it != input.end<cv::Vec2f>(); ++it) {
        *it = cv::Vec2f(value(rng), value(rng) * 1e-3f);
    }
    const cv::Mat guide = randomImage(rng, 45, 38, CV_8UC3, 0, 255);
    // Masked pixels have no weight but still get an output, and the result is checked at those
    // places too.
    const cv::Mat mask = randomMask(rng, 45, 38, 0.5);
    const cv::Mat result = filter(input, guide, "exp", mask);
    ASSERT_EQ(result.type(), CV_32FC2);
    for (int c = 0; c < 2; ++c) {
        // Collects every pixel of the channel, masked ones included. With 1710 pixels there are
        // usually far more different values than 256 levels, so several values share a level and
        // one of them has to stand for it.
        std::vector<float> values;
        for (auto it = input.begin<cv::Vec2f>(); it != input.end<cv::Vec2f>(); ++it) {
            values.push_back((*it)[c]);
        }
        // binary_search needs sorted values. It looks for the exact float, so an average of two
        // input values would fail.
        std::sort(values.begin(), values.end());
        for (auto it = result.begin<cv::Vec2f>(); it != result.end<cv::Vec2f>(); ++it) {
            EXPECT_TRUE(std::binary_search(values.begin(), values.end(), (*it)[c]));
        }
    }
}

// The three kinds of call of the demonstration, with every weight kind:
// thread counts and a prepared guide change no bit; repeated calls agree.
TEST(EntryResults, ThreadsAndPreparedGuidesChangeNoBit) {
    // The clone turns the crop into a picture of its own with packed rows.
    const cv::Mat picture = loadPicture("chelsea.png")(cv::Rect(100, 60, 160, 120)).clone();
    const cv::Mat unit = toUnitFloat(picture);
    const cv::Mat grayGuide = gray(picture);
    const struct {
        const char* name;
        cv::Mat I;
        cv::Mat F;
    } calls[] = {{"colour by itself", picture, picture},
                 {"float with colour guide", unit, picture},
                 {"colour with gray guide", picture, grayGuide}};
    for (const auto& call : calls) {
        for (const char* kind : {"exp", "iv1", "iv2", "cos", "jac", "off"}) {
            // The reference for the two comparisons below, made with default options and without a
            // prepared guide.
            const cv::Mat plain =
                velmane::guidedMedianFilter(call.I, call.F, 25.5f, kind, cv::Mat());
            FilterOptions options;
            options.threads = 3;
            EXPECT_TRUE(identical(
                velmane::guidedMedianFilter(call.I, call.F, 25.5f, kind, cv::Mat(), options),
                plain))
                << call.name << " " << kind;
            // Sigma and kind are fixed when the guide is prepared, so the call that uses it takes
            // neither. The guide depends on both and has to be prepared again for each kind.
            const velmane::PreparedGuide prepared = velmane::prepareGuide(call.F, 25.5f, kind);
            EXPECT_TRUE(identical(velmane::guidedMedianFilter(call.I, prepared, cv::Mat()), plain))
                << call.name << " " << kind;
        }
    }
}

// Calls from several threads at once, each sharing its bands among threads
// of its own, one prepared guide read by all of them: every result is the
// one the same call gives alone. Under ThreadSanitizer this is the test that
// shows the calls share no state.
TEST(EntryResults, ConcurrentCallsGiveTheResultsOfCallsAlone) {
    const cv::Mat picture = loadPicture("astronaut.png")(cv::Rect(40, 30, 96, 72)).clone();
    const cv::Mat unit = toUnitFloat(picture);
    const cv::Mat grayGuide = gray(picture);
    // Made before any thread starts and only read afterwards, by two of the calls below.
    const velmane::PreparedGuide prepared = velmane::prepareGuide(picture, 25.5f, "iv1");
    std::mt19937 rng(7);
    const cv::Mat mask = randomMask(rng, picture.rows, picture.cols, 0.7);
    FilterOptions options;
    options.radius = 4;
    options.threads = 3;
    // The calls capture the images, the mask and the options by reference, so these must outlive
    // every thread. They mix kinds, guides, depths and masks, so that different code paths run
    // side by side.
    const std::vector<std::function<cv::Mat()>> calls = {
        [&] {
            return velmane::guidedMedianFilter(picture, picture, 25.5f, "exp", cv::Mat(), options);
        },
        [&] { return velmane::guidedMedianFilter(unit, picture, 25.5f, "jac", mask, options); },
        [&] {
            return velmane::guidedMedianFilter(picture, grayGuide, 25.5f, "off", mask, options);
        },
        [&] { return velmane::guidedMedianFilter(unit, prepared, cv::Mat(), options); },
        [&] { return velmane::guidedMedianFilter(picture, prepared, mask, options); },
    };
    // Each call first runs with no other beside it, which gives the results to compare with.
    std::vector<cv::Mat> alone;
    for (const auto& call : calls) {
        alone.push_back(call());
    }
    const std::size_t rounds = 2;
    // Sized before the threads start, so that each one writes to an element of its own. Appending
    // from the threads would move elements while others write to them.
    std::vector<cv::Mat> together(calls.size() * rounds);
    std::vector<std::thread> callers;
    for (std::size_t c = 0; c < together.size(); ++c) {
        // The index c is captured by value because the loop goes on changing it while the thread
        // runs. With five calls and two rounds, ten callers run at once, and c = 7 repeats call 2.
        callers.emplace_back([&, c] { together[c] = calls[c % calls.size()](); });
    }
    for (std::thread& caller : callers) {
        // All threads must be joined before the results are read. A thread object destroyed while
        // still joinable would also end the program.
        caller.join();
    }
    for (std::size_t c = 0; c < together.size(); ++c) {
        EXPECT_TRUE(identical(together[c], alone[c % calls.size()])) << "call " << c % calls.size();
    }
}

TEST(EntryResults, PreparedGuideChecksItsInputs) {
    const cv::Mat guide(10, 12, CV_8UC1, cv::Scalar(3));
    const velmane::PreparedGuide prepared = velmane::prepareGuide(guide, 25.5f, "exp");
    // A gray guide has 256 indices even if, as here, only one value occurs in it.
    EXPECT_EQ(prepared.nF, 256);
    EXPECT_EQ(prepared.size(), guide.size());
    // The prepared guide remembers its size, so a mismatch is reported in the same form as for a
    // plain guide. The new images have no set pixel values, which does not matter because the call
    // is refused.
    EXPECT_EQ(rejection([&] {
                  velmane::guidedMedianFilter(cv::Mat(10, 11, CV_8UC1), prepared, cv::Mat());
              }),
              "guide has 10 rows x 12 columns but the input has 10 rows x 11 columns: expected "
              "the same size");
    // A default-made PreparedGuide has a message of its own instead of being reported as a guide
    // of 0 x 0.
    EXPECT_EQ(rejection([&] {
                  velmane::guidedMedianFilter(cv::Mat(10, 12, CV_8UC1), velmane::PreparedGuide(),
                                              cv::Mat());
              }),
              "prepared guide is empty: expected one made by prepareGuide");
    EXPECT_EQ(rejection([&] { velmane::prepareGuide(cv::Mat(2, 2, CV_8UC2), 25.5f, "exp"); }),
              guideText);
    // There is no input to compare sizes with at this point, so an empty guide is refused for
    // being empty, unlike in the full call, where it counts as a guide of another size.
    EXPECT_EQ(rejection([&] { velmane::prepareGuide(cv::Mat(), 25.5f, "exp"); }),
              "guide is empty: expected an image with at least one pixel");
    // Only the first 18 characters are compared, so the test does not fix the rest of the wording.
    // If nothing were thrown, the shortened string would be empty and the comparison would fail.
    EXPECT_EQ(rejection([&] { velmane::prepareGuide(guide, 0.0f, "iv2"); }).substr(0, 18),
              "sigma must be a fi");
}

}  // namespace
