// The command-line tool under attack: its output folder swapped while it
// filters, files that decode to far more than they weigh, damaged JPEGs,
// signals, file-size limits, files of other users, odd names. Each case is
// local and small; a run that must be caught while it filters is stopped
// with SIGSTOP as soon as its temporary file appears, and run again when it
// was stopped too late.
#include "tool_process.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tool_test::describe;
using tool_test::fileBytes;
using tool_test::hiddenFilesIn;
using tool_test::linesOf;
using tool_test::SpawnOptions;
using tool_test::StartedTool;
using tool_test::ToolRun;
using tool_test::writeBytes;

// Checks a run that must fail by exiting, not by a signal. Status 2 is expected to come with five
// lines on stderr, any other status with exactly one. The phrase may stand anywhere in the text,
// so callers give only the part that matters to them.
void expectOneFailure(const ToolRun& run, const std::string& phrase, int status = 1) {
    EXPECT_EQ(run.exitStatus, status) << describe(run);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(linesOf(run.errors).size(), status == 2 ? 5u : 1u) << run.errors;
    EXPECT_NE(run.errors.find(phrase), std::string::npos) << "wanted \"" << phrase << "\" in\n"
                                                          << run.errors;
}

// Throws when the picture cannot be written, so a test never goes on with an input that is not
// there.
void writePicture(const fs::path& path, const cv::Mat& picture) {
    if (!cv::imwrite(path.string(), picture)) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// Gray noise: the filter takes a fraction of a second on it, long enough to
// stop the tool while it filters.
cv::Mat slowPicture() {
    cv::Mat picture(900, 900, CV_8UC1);
    // The fixed seed gives the same picture in each run. The upper bound of a uniform fill is
    // exclusive, so 256 is needed for values up to 255.
    cv::RNG(7).fill(picture, cv::RNG::UNIFORM, 0, 256);
    return picture;
}

// Mat takes rows before columns, so this picture is 64 wide and 48 high, which messages give as
// 64x48, or 3072 pixels. The seed is fixed, so repeated calls return equal pictures.
cv::Mat smallPicture() {
    cv::Mat picture(48, 64, CV_8UC3);
    cv::RNG(3).fill(picture, cv::RNG::UNIFORM, 0, 256);
    return picture;
}

// The parameters go to the encoder as they are; when empty, its defaults apply. A failed encoding
// throws, so no test works on an empty string.
std::string encoded(const cv::Mat& picture, const std::string& extension,
                    const std::vector<int>& parameters = {}) {
    std::vector<uchar> bytes;
    if (!cv::imencode(extension, picture, bytes, parameters)) {
        throw std::runtime_error("cannot encode " + extension);
    }
    return std::string(bytes.begin(), bytes.end());
}

// Base of the tests below. Both helpers overwrite options.workDir with the test's own folder, so
// relative names in the arguments are looked up there whatever the caller set.
class HostileRuns : public tool_test::ToolFolderTest {
protected:
    // Returns while the tool may still be running; the caller has to wait for it to get a ToolRun.
    StartedTool start(const std::vector<std::string>& arguments, SpawnOptions options = {}) const {
        options.workDir = folder.path();
        return StartedTool(arguments, options);
    }

    // Starts the tool and stops it while it filters into outputFolder (see
    // stopWhileFiltering). A loaded machine can keep the test from stopping
    // it in time: that run is let finish, prepare() sets the files as the
    // test wants them again, and the tool starts again, five times at most.
    // Null when no run was stopped in time.
    std::unique_ptr<StartedTool> startStoppedWhileFiltering(
        const std::vector<std::string>& arguments, const fs::path& outputFolder,
        const std::function<void()>& prepare, SpawnOptions options = {}) const {
        options.workDir = folder.path();
        for (int attempt = 0; attempt < 5; ++attempt) {
            // Runs before each attempt, not just the first, because a run that was missed has
            // finished and written its output.
            prepare();
            auto tool = std::make_unique<StartedTool>(arguments, options);
            if (tool->stopWhileFiltering(outputFolder)) {
                // The tool is handed over still stopped. The caller changes the files first and
                // then resumes it or sends it a signal.
                return tool;
            }
            // The missed run must end before the next one starts, or two runs would work on the
            // same files. Nothing was changed under it, so it has to succeed.
            const ToolRun missed = tool->resumeAndWait();
            EXPECT_EQ(missed.exitStatus, 0) << describe(missed);
        }
        // The failure is recorded here, but only the caller can end its test, so each caller
        // asserts that the pointer is not null.
        ADD_FAILURE() << "the tool could not be stopped while it filtered, in five runs";
        return nullptr;
    }
};

// ---- The output folder is the one that was checked.

TEST_F(HostileRuns, FolderSwappedForALinkToTheInputsDuringTheRunLeavesTheInputs) {
    fs::create_directory(at("in"));
    fs::create_directory(at("out"));
    writePicture(at("in/big.png"), slowPicture());
    const std::string original = fileBytes(at("in/big.png"));

    // The same swap is tried with the output given as a folder and as a file name.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"in/big.png", "--out-dir", "out"},
          std::vector<std::string>{"in/big.png", "-o", "out/big.png"}}) {
        SCOPED_TRACE(arguments[1]);
        // No preparation is needed: a missed run only leaves out/big.png behind, and the next run
        // may replace it.
        const auto tool = startStoppedWhileFiltering(arguments, at("out"), [] {});
        ASSERT_NE(tool, nullptr);
        // Renaming moves the name, not the folder itself. A tool that holds the folder open still
        // writes into out.real, whereas one that looks up out/big.png again would follow the new
        // link and land on in/big.png, its own input.
        fs::rename(at("out"), at("out.real"));
        // The target "in" is resolved from the folder that holds the link, so it means the in
        // folder next to it.
        fs::create_directory_symlink("in", at("out"));
        const ToolRun result = tool->resumeAndWait();

        EXPECT_EQ(result.exitStatus, 0) << describe(result);
        EXPECT_EQ(fileBytes(at("in/big.png")), original);
        // The result has to be in the folder that was called out when the run started, under its
        // final name and in full size.
        EXPECT_EQ(cv::imread(at("out.real/big.png").string()).size(), cv::Size(900, 900));
        EXPECT_TRUE(hiddenFilesIn(at("in")).empty());
        EXPECT_TRUE(hiddenFilesIn(at("out.real")).empty());
        // remove deletes the link and leaves the in folder alone. The real folder is then dropped
        // and an empty out made, so that the second form of the arguments starts as the first did.
        fs::remove(at("out"));
        fs::remove_all(at("out.real"));
        fs::create_directory(at("out"));
    }
}

TEST_F(HostileRuns, TargetMadeALinkOfTheInputDuringTheRunIsRefused) {
    fs::create_directory(at("out"));
    writePicture(at("big.png"), slowPicture());
    const std::string original = fileBytes(at("big.png"));
    for (const bool hardLink : {true, false}) {
        SCOPED_TRACE(hardLink ? "hard link" : "symbolic link");
        // The target does not exist when the tool starts, so a check made only at the start finds
        // nothing wrong. A missed run leaves a result there, which is removed because a link
        // cannot be created over an existing name.
        const auto tool = startStoppedWhileFiltering({"big.png", "-o", "out/result.png"}, at("out"),
                                                     [&] { fs::remove(at("out/result.png")); });
        ASSERT_NE(tool, nullptr);
        if (hardLink) {
            // A hard link is the same file under a second name, with no link to follow, so
            // comparing paths would not reveal it; the file's identity has to be compared.
            fs::create_hard_link(at("big.png"), at("out/result.png"));
        } else {
            // A symbolic link's target is resolved from the folder out, hence the step up.
            fs::create_symlink("../big.png", at("out/result.png"));
        }
        const ToolRun result = tool->resumeAndWait();
        expectOneFailure(result, "refusing to write out/result.png: it is the input big.png");
        EXPECT_EQ(fileBytes(at("big.png")), original);
        EXPECT_TRUE(hiddenFilesIn(at("out")).empty());
        fs::remove(at("out/result.png"));
    }
}

// ---- Signals.

TEST_F(HostileRuns, TerminatingSignalsRemoveTheTemporaryAndKeepTheOldOutput) {
    writePicture(at("big.png"), slowPicture());
    // The default action of each of these signals is to end the process. The tool must clean up
    // and still be seen to end by that very signal, which the comparison of result.signal checks.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) {
        SCOPED_TRACE(strsignal(signal));
        const auto tool =
            startStoppedWhileFiltering({"big.png", "-o", "out.png"}, folder.path(),
                                       [&] { writeBytes(at("out.png"), "old output\n"); });
        ASSERT_NE(tool, nullptr);
        const ToolRun result = tool->signalAndWait(signal);
        EXPECT_EQ(result.signal, signal) << describe(result);
        EXPECT_EQ(fileBytes(at("out.png")), "old output\n");
        EXPECT_TRUE(hiddenFilesIn(folder.path()).empty());
    }
}

TEST_F(HostileRuns, SignalsIgnoredByTheCallerStayIgnored) {
    writePicture(at("big.png"), slowPicture());
    SpawnOptions options;
    // A process inherits ignored signals from its caller, as under nohup. A tool that installs its
    // handlers without looking at this would end on a hangup it was meant to survive.
    options.ignoredSignals = {SIGHUP, SIGINT};
    const auto tool = startStoppedWhileFiltering(
        {"big.png", "-o", "out.png"}, folder.path(), [&] { fs::remove(at("out.png")); }, options);
    ASSERT_NE(tool, nullptr);
    // Both signals are sent while the tool is stopped. If they are ignored they are dropped at
    // once; if a handler were in place they would wait and take effect on resuming.
    kill(tool->pid(), SIGHUP);
    kill(tool->pid(), SIGINT);
    const ToolRun result = tool->resumeAndWait();
    EXPECT_EQ(result.exitStatus, 0) << describe(result);
    EXPECT_EQ(cv::imread(at("out.png").string(), cv::IMREAD_UNCHANGED).size(), cv::Size(900, 900));
}

TEST_F(HostileRuns, FileSizeLimitFailsTheWriteWithOneLineAndNoTemporary) {
    writePicture(at("noise.png"), smallPicture());
    writeBytes(at("out.png"), "old output\n");
    SpawnOptions options;
    // The colour noise is 64 x 48 x 3 = 9216 bytes before compression and packs badly, so the
    // result does not fit in 1024 bytes.
    options.fileSizeLimit = 1024;
    StartedTool tool = start({"noise.png", "-o", "out.png", "--radius", "1"}, options);
    const ToolRun result = tool.wait();
    // A write past the limit raises SIGXFSZ, which ends a process by default. Expecting no signal
    // and the system's text for the error means that the tool must survive the signal and report
    // the failed write.
    expectOneFailure(result, "File too large");
    EXPECT_EQ(fileBytes(at("out.png")), "old output\n");
    EXPECT_TRUE(hiddenFilesIn(folder.path()).empty());
}

// ---- Files that decode to far more than they weigh.

// Each format OpenCV writes, a 64 x 48 picture in it: the tool must read
// the size from each header, and refuse one pixel more than the limit.
TEST_F(HostileRuns, EveryFormatsSizeIsReadFromItsHeaderAgainstTheLimit) {
    const cv::Mat colour = smallPicture();
    cv::Mat gray;
    // PGM and PBM hold a single channel, so those two cases get one channel of the picture.
    cv::extractChannel(colour, gray, 0);
    cv::Mat floating;
    // PFM and HDR hold floating-point pixels; the division by 255 brings them into the range 0 to
    // 1.
    colour.convertTo(floating, CV_32F, 1.0 / 255);
    struct Case {
        const char* name;
        cv::Mat picture;
    };
    const std::vector<Case> cases = {
        {"p.png", colour}, {"p.jpg", colour},   {"p.tif", colour}, {"p.webp", colour},
        {"p.bmp", colour}, {"p.ppm", colour},   {"p.pgm", gray},   {"p.pbm", gray},
        {"p.pam", colour}, {"p.pfm", floating}, {"p.ras", colour}, {"p.hdr", floating},
        {"p.jp2", colour},
    };
    std::vector<std::string> names;
    for (const Case& c : cases) {
        writePicture(at(c.name), c.picture);
        names.emplace_back(c.name);
    }
    fs::create_directory(at("out"));
    std::vector<std::string> arguments = names;
    // --max-pixels stands last without its value, so that the value can be appended below and
    // later swapped through arguments.back().
    arguments.insert(arguments.end(), {"--out-dir", "out", "--radius", "1", "--max-pixels"});

    // One less than 64 x 48 = 3072, so each picture is over the limit by a single pixel.
    arguments.emplace_back("3071");
    const ToolRun refused = run(arguments);
    EXPECT_EQ(refused.exitStatus, 1) << describe(refused);
    const std::vector<std::string> lines = linesOf(refused.errors);
    // One line for each file and the summary. The test must stop on a mismatch because the loop
    // indexes lines by file.
    ASSERT_EQ(lines.size(), names.size() + 1) << refused.errors;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Only the text around the format's name is compared; the name itself differs from case to
        // case.
        EXPECT_EQ(lines[i].rfind("velmane: " + names[i] + ": is a ", 0), 0u) << lines[i];
        EXPECT_NE(lines[i].find(" picture of 64x48 pixels, more than --max-pixels 3,071"),
                  std::string::npos)
            << lines[i];
    }
    EXPECT_TRUE(fs::is_empty(at("out")));

    // The limit now equals the pixel count, and a picture of exactly that size must pass. The same
    // files go through, which shows that the refusals above were due to the limit alone.
    arguments.back() = "3072";
    const ToolRun accepted = run(arguments);
    EXPECT_EQ(accepted.exitStatus, 0) << describe(accepted);
    for (const std::string& name : names) {
        // IMREAD_UNCHANGED reads the picture as stored, without converting its depth or channels.
        EXPECT_EQ(cv::imread(at("out/" + name).string(), cv::IMREAD_UNCHANGED).size(),
                  cv::Size(64, 48))
            << name;
    }
}

TEST_F(HostileRuns, GuideAndMaskFilesAreHeldToTheLimitToo) {
    // The input has 64 pixels and stays under the limit of 100, while big.png has 4096. Only the
    // guide or the mask can therefore cause the refusal, and the message must say which of them it
    // was.
    writePicture(at("in.png"), cv::Mat(8, 8, CV_8U, cv::Scalar(1)));
    writePicture(at("big.png"), cv::Mat(64, 64, CV_8U, cv::Scalar(1)));
    expectOneFailure(run({"in.png", "-o", "out.png", "--guide", "big.png", "--max-pixels", "100"}),
                     "guide big.png: is a PNG picture of 64x64 pixels, more than --max-pixels");
    expectOneFailure(run({"in.png", "-o", "out.png", "--mask", "big.png", "--max-pixels", "100"}),
                     "mask big.png: is a PNG picture of 64x64 pixels, more than --max-pixels");
}

// ---- Damaged JPEGs and multi-page TIFFs.

// The offset of the first byte of entropy-coded data after the start of scan.
std::size_t scanDataStart(const std::string& jpeg) {
    // FF DA marks the start of scan. The big-endian length after it counts its own two bytes but
    // not the marker, so the data begins at i + 2 + length: a marker at 600 with length 12 puts it
    // at 614. The bound keeps i + 3 inside the string.
    for (std::size_t i = 0; i + 3 < jpeg.size(); ++i) {
        if (static_cast<unsigned char>(jpeg[i]) == 0xFF &&
            static_cast<unsigned char>(jpeg[i + 1]) == 0xDA) {
            const std::size_t length = (static_cast<unsigned char>(jpeg[i + 2]) << 8) |
                                       static_cast<unsigned char>(jpeg[i + 3]);
            return i + 2 + length;
        }
    }
    throw std::runtime_error("no start of scan");
}

TEST_F(HostileRuns, DamagedJpegsAreRefusedAndGoodOnesRead) {
    cv::Mat picture(240, 320, CV_8UC3);
    // Blurred noise gives the scan plenty of data all over the picture, so damage in the middle
    // falls on bytes that matter.
    cv::RNG(11).fill(picture, cv::RNG::NORMAL, 128, 40);
    cv::GaussianBlur(picture, picture, cv::Size(7, 7), 2);
    const std::string jpeg = encoded(picture, ".jpg");
    const std::size_t data = scanDataStart(jpeg);

    std::string flipped = jpeg;
    for (std::size_t i = 0; i < 40; ++i) {
        // The 40 bytes start halfway through what follows the scan header. With data at 600 and a
        // size of 20600 that is offset 10600, well clear of the headers, so only the coded picture
        // is damaged.
        char& byte = flipped[data + (jpeg.size() - data) / 2 + i];
        byte = static_cast<char>(byte ^ 0x5A);
    }
    // FF D9 is the end-of-image marker. The file looks finished although two thirds of it are
    // gone, so checking for the marker alone would not find the damage; the next one simply breaks
    // off.
    const std::string cut = jpeg.substr(0, jpeg.size() / 3) + "\xFF\xD9";
    const std::string unmarked = jpeg.substr(0, jpeg.size() / 2);
    writeBytes(at("flipped.jpg"), flipped);
    writeBytes(at("cut.jpg"), cut);
    writeBytes(at("unmarked.jpg"), unmarked);
    writeBytes(at("good.jpg"), jpeg);
    for (const char* name : {"flipped.jpg", "cut.jpg", "unmarked.jpg"}) {
        SCOPED_TRACE(name);
        expectOneFailure(run({name, "-o", "out.png"}), "is a damaged JPEG file (libjpeg: ");
        EXPECT_FALSE(fs::exists(at("out.png")));
    }
    // The undamaged file must be accepted, or the refusals above would prove nothing about damage.
    const ToolRun good = run({"good.jpg", "-o", "out.png", "--radius", "1"});
    EXPECT_EQ(good.exitStatus, 0) << describe(good);
}

TEST_F(HostileRuns, MultiPageTiffIsRefused) {
    // The three pages are equal; only their number matters here.
    const std::vector<cv::Mat> pages = {smallPicture(), smallPicture(), smallPicture()};
    ASSERT_TRUE(cv::imwritemulti(at("pages.tif").string(), pages));
    expectOneFailure(run({"pages.tif", "-o", "out.tif"}), "is a TIFF of 3 pages");
    EXPECT_FALSE(fs::exists(at("out.tif")));
}

// ---- Outputs of other users, write-protected outputs, special bits.

// Runs the tool as a user without privileges: as nobody when the tests run
// as root (root may write anything, which would hide the cases), else as
// the test's own user.
class UnprivilegedRuns : public HostileRuns {
protected:
    // Picks the user the tool will run as. Without root, user and group stay -1 and nothing is
    // switched. A skip in SetUp also keeps the test body from running.
    void SetUp() override {
        if (geteuid() == 0) {
            const passwd* entry = getpwnam("nobody");
            if (entry == nullptr) {
                GTEST_SKIP() << "running as root and there is no user nobody to drop to";
            }
            user = static_cast<int>(entry->pw_uid);
            group = static_cast<int>(entry->pw_gid);
        }
        // The folder belongs to the tests' own user, so it is opened to all; otherwise nobody
        // could not create an output in it, and each case would fail for that reason instead of
        // its own.
        fs::permissions(folder.path(), fs::perms::all);
    }
    // Waits for the run to end before it returns, unlike start.
    ToolRun runUnprivileged(const std::vector<std::string>& arguments) const {
        SpawnOptions options;
        options.user = user;
        options.group = group;
        return start(arguments, options).wait();
    }
    // Gives a file or folder to the user the tool runs as.
    void giveToUser(const fs::path& path) const {
        // Only root can give files away, and without root they already belong to the right user. A
        // failed ASSERT here returns from this helper only, not from the test that called it.
        if (user >= 0) {
            ASSERT_EQ(chown(path.c_str(), user, group), 0);
        }
    }
    // -1 stands for no user to switch to. The code tests user < 0 to tell whether the tests run as
    // root.
    int user = -1;
    int group = -1;
};

TEST_F(UnprivilegedRuns, WriteProtectedOutputIsRefusedAndKept) {
    writePicture(at("in.png"), smallPicture());
    writeBytes(at("out.png"), "old output\n");
    giveToUser(at("out.png"));
    // The folder stays writable, so replacing the file by renaming another over it would work in
    // spite of its mode. The refusal has to come from looking at the file's own permissions.
    fs::permissions(at("out.png"),
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    expectOneFailure(runUnprivileged({"in.png", "-o", "out.png", "--radius", "1"}),
                     "out.png is write-protected");
    EXPECT_EQ(fileBytes(at("out.png")), "old output\n");
    EXPECT_TRUE(hiddenFilesIn(folder.path()).empty());
}

// A 16-bit picture cannot guide itself: the filter would refuse it, so an
// output problem reported for it was found before the filter ran.
TEST_F(UnprivilegedRuns, OutputsBoundToFailAreReportedBeforeTheFilterRuns) {
    writePicture(at("deep.png"), cv::Mat(16, 16, CV_16U, cv::Scalar(300)));
    fs::create_directory(at("locked"));
    // Mode 0555: the folder can be entered and listed, but no name can be created in it, not even
    // by its owner.
    fs::permissions(at("locked"), fs::perms::owner_read | fs::perms::owner_exec |
                                      fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    giveToUser(at("locked"));
    // 252 letters and the four characters of .png make 256, one more than the 255 bytes that
    // common file systems allow for a name.
    const std::string longName = std::string(252, 'n') + ".png";  // 256 bytes
    struct Case {
        std::string output;
        std::string phrase;
    };
    for (const Case& c : {Case{"locked/out.png", "cannot create a file in folder locked"},
                          Case{longName, "its name is 256 bytes long"}}) {
        SCOPED_TRACE(c.phrase);
        // --guide self is what would make the filter refuse this picture, so seeing the output's
        // phrase as the only line shows which check came first.
        expectOneFailure(runUnprivileged({"deep.png", "-o", c.output, "--guide", "self"}),
                         c.phrase);
    }
    EXPECT_TRUE(fs::is_empty(at("locked")));
    EXPECT_TRUE(hiddenFilesIn(folder.path()).empty());
}

// An output that is an input is refused before the filter runs (a 16-bit
// picture cannot guide itself, so the filter would fail first), in words
// that name the input, whether or not the tool's user may write the input.
TEST_F(UnprivilegedRuns, InputNamedAsTheOutputIsRefusedBeforeTheFilterRuns) {
    writePicture(at("deep.png"), cv::Mat(16, 16, CV_16U, cv::Scalar(300)));
    // The modes used below give other users no access, so the tool's user must own the picture to
    // be able to read it.
    giveToUser(at("deep.png"));
    const std::string original = fileBytes(at("deep.png"));
    struct Case {
        fs::perms permissions;
        std::vector<std::string> arguments;
    };
    const fs::perms readOnly = fs::perms::owner_read | fs::perms::group_read;
    const fs::perms writable = readOnly | fs::perms::owner_write;
    // The read-only cases matter because a check for write permission made first would report the
    // wrong reason. The last case reaches the same file through --out-dir with the current folder.
    for (const Case& c : {Case{writable, {"deep.png", "-o", "deep.png"}},
                          Case{readOnly, {"deep.png", "-o", "deep.png"}},
                          Case{readOnly, {"deep.png", "--out-dir", "."}}}) {
        SCOPED_TRACE(c.arguments[1] + (c.permissions == readOnly ? " read-only" : " writable"));
        fs::permissions(at("deep.png"), c.permissions);
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.end(), {"--guide", "self"});
        const ToolRun result = runUnprivileged(arguments);
        EXPECT_EQ(result.exitStatus, 1) << describe(result);
        // Only the first line is compared, so a summary line after it does not matter. The output
        // is expected as ./deep.png in all three cases, though two of them name it without the
        // folder.
        EXPECT_EQ(linesOf(result.errors).front(),
                  "velmane: deep.png: refusing to write ./deep.png: it is the input deep.png; "
                  "choose another output")
            << result.errors;
        EXPECT_EQ(fileBytes(at("deep.png")), original);
        EXPECT_TRUE(hiddenFilesIn(folder.path()).empty());
    }
}

TEST_F(UnprivilegedRuns, AnotherUsersFileInAStickyFolderIsReportedBeforeTheFilterRuns) {
    // Without root, the test's user and the tool's user are the same, so no file could belong to
    // somebody else.
    if (user < 0) {
        GTEST_SKIP() << "needs root, to own a file the tool's user does not";
    }
    writePicture(at("deep.png"), cv::Mat(16, 16, CV_16U, cv::Scalar(300)));
    fs::create_directory(at("shared"));
    // Mode 1777, as /tmp has it: anyone may create files, but only the owner of a file or of the
    // folder, or root, may remove or replace it.
    fs::permissions(at("shared"), fs::perms::all | fs::perms::sticky_bit);
    writeBytes(at("shared/out.png"), "root's file\n");
    // The file itself may be written by all, so its permissions give no hint; only the sticky bit
    // together with the owner shows that replacing it would fail.
    fs::permissions(at("shared/out.png"), fs::perms::all);
    expectOneFailure(runUnprivileged({"deep.png", "-o", "shared/out.png", "--guide", "self"}),
                     "belongs to another user");
    EXPECT_EQ(fileBytes(at("shared/out.png")), "root's file\n");
}

TEST_F(HostileRuns, ReplacedOutputKeepsItsOwnerAndNeverTheSpecialBits) {
    writePicture(at("in.png"), smallPicture());
    const passwd* other = getpwnam("nobody");
    // Keeping a foreign owner can be tested only as root, and only if the other user exists.
    // Otherwise the test checks the permission bits alone.
    const bool giveAway = geteuid() == 0 && other != nullptr;
    // Set-user-ID, set-group-ID, sticky, and the first two together, each with different ordinary
    // permissions.
    for (const mode_t mode : {04755, 02750, 01644, 06777}) {
        SCOPED_TRACE(std::to_string(mode));
        writeBytes(at("out.png"), "old\n");
        ASSERT_EQ(chmod(at("out.png").c_str(), mode), 0);
        if (giveAway) {
            ASSERT_EQ(chown(at("out.png").c_str(), other->pw_uid, other->pw_gid), 0);
            ASSERT_EQ(chmod(at("out.png").c_str(), mode), 0);  // chown cleared the bits
        }
        const ToolRun result = run({"in.png", "-o", "out.png", "--radius", "1"});
        ASSERT_EQ(result.exitStatus, 0) << describe(result);
        struct stat info {};
        ASSERT_EQ(stat(at("out.png").c_str(), &info), 0);
        // The mask 07777 drops the file type from st_mode. Only the nine ordinary bits may
        // survive: 04755 must come back as 0755 and 02750 as 0750.
        EXPECT_EQ(info.st_mode & 07777, mode & 0777);
        if (giveAway) {
            EXPECT_EQ(info.st_uid, other->pw_uid);
            EXPECT_EQ(info.st_gid, other->pw_gid);
        }
    }
}

// ---- Batches, names and the command line.

TEST_F(HostileRuns, BatchRefusesAnOutputOnlyWhenItWasWritten) {
    fs::create_directory(at("e1"));
    fs::create_directory(at("e2"));
    fs::create_directory(at("out"));
    // e1/x.png and e2/x.png both lead to out/x.png. The first is no picture and writes nothing, so
    // the name must still be free for the second.
    writeBytes(at("e1/x.png"), "not a picture\n");
    writePicture(at("e2/x.png"), smallPicture());
    writePicture(at("y.png"), smallPicture());

    // y.png is given twice. Its first listing writes out/y.png, so the second has to be refused
    // instead of overwriting it.
    const ToolRun result = run({"e1/x.png", "e2/x.png", "y.png", "y.png", "--out-dir", "out"});
    EXPECT_EQ(result.exitStatus, 1) << describe(result);
    const std::vector<std::string> lines = linesOf(result.errors);
    // One line for each of the four arguments, in their order, and the summary. Lines of finished
    // files have no velmane: prefix, unlike those of failed ones.
    ASSERT_EQ(lines.size(), 5u) << result.errors;
    EXPECT_EQ(lines[0].rfind("velmane: e1/x.png: not a picture", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("e2/x.png -> out/x.png", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("y.png -> out/y.png", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3],
              "velmane: y.png: is listed more than once; its result is in out/y.png "
              "already");
    EXPECT_EQ(lines[4], "velmane: 2 of 4 files done, 2 failed");
    // The size is that of e2/x.png, the only one of the two that could be read.
    EXPECT_EQ(cv::imread(at("out/x.png").string()).size(), cv::Size(64, 48));
}

TEST_F(HostileRuns, NamesWithControlCharactersAreEscapedInMessages) {
    // Printed as it is, the line break would split the message in two and fail the count of one
    // line. A name that needs escapes is also put in quotes.
    const ToolRun missing = run({"two\nlines.png", "-o", "out.png"});
    expectOneFailure(missing, "velmane: \"two\\nlines.png\": no such file");

    writePicture(at("in.png"), smallPicture());
    // A carriage return is shown as \x0D, while a line break has the short form \n.
    expectOneFailure(run({"in.png", "-o", "out.png", "--guide", "g\r.png"}),
                     "velmane: guide \"g\\x0D.png\": no such file");
    expectOneFailure(run({"in.png", "-o", "out.png", "--mask", "m\n.png"}),
                     "velmane: mask \"m\\n.png\": no such file");
    // Words of a damaged text header are the file's bytes, escaped too.
    writeBytes(at("bad.pgm"), std::string("P5\n6\x01\x1b 48\n255\n", 14));
    // The explicit length 14 covers the whole header. Its width word is the digit 6 followed by
    // two control bytes, and the message has to quote that word with both escaped.
    expectOneFailure(run({"bad.pgm", "-o", "out.png"}),
                     "is a damaged PNM file (\"6\\x01\\x1B\" where a number belongs)");
    // Valid UTF-8 is kept, except the C1 controls such as U+009B.
    expectOneFailure(run({"caf\xC3\xA9.png", "-o", "out.png"}),
                     "velmane: caf\xC3\xA9.png: no such file");
    // The literal is split because a hex escape takes in all hex digits that follow, and the 2
    // would become part of it. C2 9B is the UTF-8 form of U+009B, and its bytes are escaped one by
    // one.
    expectOneFailure(run({"x\xC2\x9B"
                          "2J.png",
                          "-o", "out.png"}),
                     "velmane: \"x\\xC2\\x9B2J.png\": no such file");
    // Bidirectional controls and line separators are shown as escapes.
    expectOneFailure(run({"a\xE2\x80\xAEgnp.exe", "-o", "out.png"}),
                     "velmane: \"a\\u202Egnp.exe\": no such file");
    // U+2028 is a line separator, and U+2066 in the next case starts a bidirectional isolate. Both
    // are shown by code point, unlike the C1 control above.
    expectOneFailure(run({"in.png", "-o", "out.png", "--guide", "g\xE2\x80\xA8.png"}),
                     "velmane: guide \"g\\u2028.png\": no such file");
    expectOneFailure(run({"in.png", "-o", "out.png", "--mask", "m\xE2\x81\xA6.png"}),
                     "velmane: mask \"m\\u2066.png\": no such file");

    fs::create_directory(at("out"));
    fs::create_directory(at("a\tb"));
    // This time the files exist, so the line of a successful run is checked. ESC [ 2 J clears many
    // terminals when printed raw, and here it occurs in the input's name and in the output's.
    writePicture(at("a\tb/in\x1b[2J.png"), smallPicture());
    const ToolRun batch = run({"a\tb/in\x1b[2J.png", "--out-dir", "out", "--radius", "1"});
    ASSERT_EQ(batch.exitStatus, 0) << describe(batch);
    // Input and output are quoted separately, each with its own escapes.
    EXPECT_EQ(batch.errors.rfind("\"a\\tb/in\\x1B[2J.png\" -> \"out/in\\x1B[2J.png\"", 0), 0u)
        << batch.errors;
}

TEST_F(HostileRuns, NamesThatStartWithADashGoAfterTwoDashes) {
    writePicture(at("-in.png"), smallPicture());
    // A leading dash makes the name look like an option, so this is an error of the command line,
    // with status 2 and its longer message.
    expectOneFailure(run({"-in.png", "-o", "out.png"}), "goes after '--'", 2);
    // in.png does not exist here. A missing input gives status 1, so status 2 shows that the
    // arguments are rejected before any file is looked for.
    expectOneFailure(run({"in.png", "-o=-out.png"}), "--output=NAME", 2);
    // Read as -o with its value attached, the argument would have named a file =-out.png.
    EXPECT_FALSE(fs::exists(at("=-out.png")));
    // The word after -o is its value even when it starts with a dash; only the input has to go
    // after the two dashes.
    const ToolRun result = run({"--radius", "1", "-o", "-out.png", "--", "-in.png"});
    EXPECT_EQ(result.exitStatus, 0) << describe(result);
    EXPECT_TRUE(fs::exists(at("-out.png")));
}

}  // namespace
