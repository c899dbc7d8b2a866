// velmane: the guided weighted median filter on picture files.
#include "command_line.hpp"
#include "output_file.hpp"
#include "pictures.hpp"
#include "tool_error.hpp"

#include <opencv2/core/utils/logger.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;
using velmane_tool::quotedName;
using velmane_tool::ToolError;
using velmane_tool::ToolSettings;

// What one filtered file reports.
struct FileReport {
    std::string size;
    double totalMilliseconds = 0;
    double filterMilliseconds = 0;
};

long long wholeMilliseconds(double milliseconds) {
    return std::llround(milliseconds);
}

// The output's path as the user names it, and its entry name in its folder.
fs::path outputFor(const ToolSettings& settings, const std::string& input) {
    if (!settings.output.empty()) {
        return settings.output;
    }
    return fs::path(settings.outputDir) / fs::path(input).filename();
}

velmane_tool::ProtectedFiles protectedFilesOf(const ToolSettings& settings) {
    velmane_tool::ProtectedFiles files;
    for (const std::string& input : settings.inputs) {
        files.add(input, "input");
    }
    if (settings.filter.guideSource == velmane_tool::GuideSource::file) {
        files.add(settings.filter.guidePath, "guide");
    }
    if (settings.filter.guideSource == velmane_tool::GuideSource::folder) {
        for (const std::string& input : settings.inputs) {
            try {
                files.add(velmane_tool::guideInFolder(settings.filter.guidePath, input), "guide");
            } catch (const ToolError&) {
                // An input without a guide fails, and writes nothing.
            }
        }
    }
    if (!settings.filter.maskPath.empty()) {
        files.add(settings.filter.maskPath, "mask");
    }
    return files;
}

// The outputs written so far in this run, by their name in the output
// folder, with the input each was filtered from. Two inputs of one name in
// different folders would share an output in --out-dir; the second one is
// refused instead of replacing the first.
class WrittenOutputs {
public:
    void checkFree(const std::string& name, const fs::path& output,
                   const std::string& input) const {
        const auto found = inputs_.find(name);
        if (found == inputs_.end()) {
            return;
        }
        std::error_code error;
        if (found->second == input || fs::equivalent(found->second, input, error)) {
            throw ToolError("is listed more than once; its result is in " +
                            quotedName(output.string()) + " already");
        }
        throw ToolError("output " + quotedName(output.string()) + " was already written from " +
                        quotedName(found->second) +
                        " in this run; give the inputs different names or filter them into "
                        "different folders");
    }
    void record(const std::string& name, const std::string& input) { inputs_.emplace(name, input); }

private:
    std::map<std::string, std::string> inputs_;
};

// Checks everything that can be checked before the filter runs, so that a
// doomed file does not cost a filter run, then filters and writes. The
// input's own problems come first: an output named after a folder or a
// missing file says nothing useful.
FileReport filterFile(velmane_tool::PictureFilter& filter, const std::string& input,
                      const fs::path& output, const velmane_tool::OutputFolder* sharedFolder,
                      const velmane_tool::ProtectedFiles& protectedFiles, WrittenOutputs& written) {
    const auto start = std::chrono::steady_clock::now();
    const cv::Mat picture = velmane_tool::readPicture(input, filter.maxPixels());
    velmane_tool::checkFilterable(picture);
    const velmane_tool::PairedGuide paired = filter.pairedGuide(input);

    velmane_tool::checkOutputName(output);
    std::optional<velmane_tool::OutputFolder> ownFolder;
    if (sharedFolder == nullptr) {
        ownFolder.emplace(velmane_tool::folderOf(output));
    }
    const velmane_tool::OutputFolder& folder = ownFolder ? *ownFolder : *sharedFolder;
    const std::string name = output.filename().string();
    protectedFiles.check(folder, name);
    written.checkFree(name, output, input);
    velmane_tool::checkFormatStores(output, picture);
    velmane_tool::PendingOutput pending(folder, name, output);

    const velmane_tool::Filtered filtered = filter.filter(picture, paired);
    pending.commit(filtered.picture, protectedFiles);
    written.record(name, input);

    const double total =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return {velmane_tool::sizeText(picture), total, filtered.filterMilliseconds};
}

void reportFailure(const std::string& file, const std::string& message) {
    std::cerr << "velmane: " << quotedName(file) << ": " << message << "\n";
}

// Filters one input and reports it; returns whether it succeeded. Every
// failure becomes one line on stderr, whatever raised it.
bool runOne(velmane_tool::PictureFilter& filter, const ToolSettings& settings,
            const std::string& input, const velmane_tool::OutputFolder* sharedFolder,
            const velmane_tool::ProtectedFiles& protectedFiles, WrittenOutputs& written) {
    const fs::path output = outputFor(settings, input);
    try {
        const FileReport report =
            filterFile(filter, input, output, sharedFolder, protectedFiles, written);
        if (!settings.outputDir.empty() || settings.time) {
            std::cerr << quotedName(input) << " -> " << quotedName(output.string()) << "  "
                      << report.size << "  " << wholeMilliseconds(report.totalMilliseconds)
                      << " ms";
            if (settings.time) {
                std::cerr << "  filter " << wholeMilliseconds(report.filterMilliseconds) << " ms";
            }
            std::cerr << "\n";
        }
        return true;
    } catch (const ToolError& error) {
        reportFailure(input, error.what());
    } catch (const cv::Exception& error) {
        reportFailure(input, "the filter refused it: " + error.err);
    } catch (const std::bad_alloc&) {
        reportFailure(input, "not enough memory; try a smaller picture or fewer --threads");
    } catch (const std::system_error& error) {
        reportFailure(input, std::string(error.what()) + "; try fewer --threads");
    } catch (const std::exception& error) {
        reportFailure(input, error.what());
    }
    return false;
}

void reportCount(std::size_t files, int failures) {
    if (failures == 0) {
        std::cerr << "velmane: " << files << (files == 1 ? " file" : " files") << " done\n";
    } else {
        std::cerr << "velmane: " << files - failures << " of " << files << " files done, "
                  << failures << " failed\n";
    }
}

int runTool(const ToolSettings& settings) {
    // The output folder of a batch is opened once, before any input is read;
    // one that cannot be opened is a usage error.
    std::optional<velmane_tool::OutputFolder> sharedFolder;
    try {
        if (!settings.outputDir.empty()) {
            sharedFolder.emplace(settings.outputDir);
        }
    } catch (const ToolError& error) {
        // Found before any file is read, as the command line's own problems.
        velmane_tool::reportUsageError(error.what());
        return velmane_tool::exitUsage;
    }
    std::optional<velmane_tool::PictureFilter> filter;
    try {
        filter.emplace(settings.filter);
    } catch (const std::exception& error) {
        std::cerr << "velmane: " << error.what() << "\n";
        return velmane_tool::exitSomeFailed;
    }

    const velmane_tool::ProtectedFiles protectedFiles = protectedFilesOf(settings);
    const velmane_tool::OutputFolder* folder = sharedFolder ? &*sharedFolder : nullptr;
    WrittenOutputs written;
    const auto failures = static_cast<int>(std::count_if(
        settings.inputs.begin(), settings.inputs.end(), [&](const std::string& input) {
            return !runOne(*filter, settings, input, folder, protectedFiles, written);
        }));
    if (!settings.outputDir.empty()) {
        reportCount(settings.inputs.size(), failures);
    }
    return failures == 0 ? velmane_tool::exitDone : velmane_tool::exitSomeFailed;
}

}  // namespace

int main(int argc, char** argv) {
    // The tool reports every failure itself, in one line.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    const velmane_tool::ParsedCommandLine parsed = velmane_tool::parseCommandLine(argc, argv);
    if (!parsed.settings) {
        return parsed.exitStatus;
    }
    velmane_tool::limitDecoders(parsed.settings->filter.maxPixels, argv);
    velmane_tool::removeTemporaryOnSignals();
    return runTool(*parsed.settings);
}
