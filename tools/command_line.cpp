/*
 * Turns the program's arguments into a ToolSettings, or reports why the run ends before a picture
 * is read. parseCommandLine declares the options with CLI11, screens the raw words for a form
 * CLI11 would misread, joins negative numbers to their options and then parses. Validators judge
 * one value at a time; rules that span options, and the conversion of texts to the library's
 * types, wait until the parse has filled in the values. When the parse fails, the words are
 * searched for an unknown option, so that the message can suggest real ones. Usage errors end in
 * reportUsageError and a result without settings.
 */
#include "command_line.hpp"

#include "tool_error.hpp"

#include <CLI/CLI.hpp>
#include <Velmane>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>

namespace velmane_tool {
namespace {

// Printed after "Usage: " by the help and after "usage: " by reportUsageError. Both are seven
// characters wide, which is why the later lines start with seven spaces; changing either prefix
// means changing this indent.
const char* const usageLines =
    "velmane INPUT -o OUTPUT [OPTIONS]\n"
    "       velmane INPUT... --out-dir DIR [OPTIONS]\n"
    "       velmane --help | --version\n";

const char* const description =
    "Filters pictures with a guided weighted median: every output pixel is the weighted median\n"
    "of the square window of radius R around it, each neighbour weighted by how similar its\n"
    "guide value is to the guide value at the centre. Edges of the guide are kept, noise and\n"
    "outliers between them are removed.\n";

// Plain text that no code checks: the exit statuses repeat the constants in command_line.hpp, and
// the limits and defaults repeat values that live elsewhere. A change to one of those has to be
// carried over here by hand.
const char* const footer =
    "Inputs are read as stored: 8-bit with 1, 3 or 4 channels (every channel is filtered),\n"
    "16-bit (e.g. depth maps) and float (TIFF, PFM), which are filtered as float values and\n"
    "written back in their own depth. Float values are filtered on at most 256 levels per\n"
    "channel that adapt to the values: a 16-bit or float map with more distinct values (a\n"
    "disparity map with sub-pixel steps) comes back with at most 256 of them, each result\n"
    "within about (largest - smallest value) / 256 of the exact one; --precision values\n"
    "gives the weighted median of the actual values instead. 8-bit input is exact.\n"
    "The output's extension chooses its format; it must store the input's depth and\n"
    "channels (.png or .tif for 16-bit, .tif or .pfm for float).\n"
    "\n"
    "Guide: 'self' needs an 8-bit input with 1 or 3 channels; 'gray' stretches a 16-bit or\n"
    "float input over 256 gray levels; a guide FILE must be 8-bit with 1 or 3 channels (a\n"
    "4th channel is dropped) and have the input's size. Write ./self for a file named self.\n"
    "With --guide-dir each input takes its own guide FILE from the folder, for frames of a\n"
    "sequence each with its colour picture.\n"
    "\n"
    "Mask: a mask FILE must be 8-bit gray and have the input's size; nonzero makes a mask of\n"
    "each input's own non-zero pixels. Write ./nonzero for a file named nonzero. A pixel\n"
    "whose window holds no counting pixel gets the lowest level (0 for 8-bit input; with\n"
    "--precision values the channel's lowest value).\n"
    "\n"
    "Outputs never replace an input, guide or mask, and each one is written to a temporary\n"
    "file in its folder and renamed into place. With --out-dir each input gets one line on\n"
    "stderr as it finishes, and the run ends with a count.\n"
    "\n"
    "Every file read (inputs, guide, mask) has its size read from its header first: more\n"
    "pixels than --max-pixels are refused before they are decoded, and the decoders are held\n"
    "to the same limit (a tiled TIFF's tile counts besides its picture).\n"
    "Memory: on one thread the tool takes about 60 MB and at most 20 bytes per pixel for 8-bit\n"
    "gray, 27 for 8-bit colour and 106 for float colour with alpha (110 with --precision\n"
    "values), whatever the radius; each further thread adds up to 30 MB, whatever the\n"
    "precision and radius (with --precision values, windows near the picture's size share one\n"
    "copy of what they read among the threads). At the default --max-pixels, 2^28 pixels\n"
    "(16384 x 16384), that is about 5 GB, 7 GB and 28 GB (30 GB) on one thread.\n"
    "Formats read: PNG, JPEG, TIFF (one page), WebP, BMP, PNM/PAM, PFM, Sun raster, Radiance\n"
    "HDR, JPEG 2000, and Middlebury flow (.flo, two float channels), which .flo outputs\n"
    "are written in. A JPEG of more than 500 scans is refused, and so is one that libjpeg\n"
    "reports damaged; a JPEG carries no checksum, so other damage decodes to another picture.\n"
    "\n"
    "Names that start with '-' follow '--': velmane -o out.png -- -in.png.\n"
    "\n"
    "Exit status: 0 all done, 1 some file failed (one line each on stderr), 2 wrong usage.\n";

// The help's usage line, with both forms of the command.
class ToolFormatter : public CLI::Formatter {
public:
    // Ignores the app and the name it is given, since CLI11 would build a single line from the
    // declared options and could not show that -o and --out-dir are two separate forms of the
    // command.
    std::string make_usage(const CLI::App*, std::string) const override {
        return std::string("Usage: ") + usageLines;
    }
};

}  // namespace

// Stands outside the unnamed namespace because runTool also calls it, when the output folder
// cannot be opened. Only the message passes through safeText, as it can hold text the user typed;
// usageLines keeps its line breaks.
void reportUsageError(const std::string& message) {
    std::cerr << "velmane: " << safeText(message) << "\n"
              << "usage: " << usageLines << "Run 'velmane --help' for every option.\n";
}

namespace {

// A sigma is any number here; which values a kind accepts is the library's
// rule, applied once the kind is known (sigmaProblem).
CLI::Validator number() {
    // For CLI11 an empty result means the value is accepted, and any other text becomes the error
    // message. The other validators here follow the same convention, and none of them changes the
    // text it is handed.
    return CLI::Validator(
        [](std::string& text) {
            char* end = nullptr;
            std::strtod(text.c_str(), &end);
            // The first test catches a text with no number at its start, including an empty one,
            // and the second catches leftovers: "1.5x" stops at 'x' and is refused.
            if (end == text.c_str() || *end != '\0') {
                return "must be a number, got " + quotedName(text);
            }
            return std::string();
        },
        "NUMBER");
}

// The float the library gets for a sigma text: values beyond the float range
// become infinities, as a conversion to float would round them.
float sigmaValue(const std::string& text) {
    const double value = std::strtod(text.c_str(), nullptr);
    // Converting a finite double that lies outside the float range is undefined in C++, so those
    // values are mapped by hand: "1e39" is finite as a double but above FLT_MAX (about 3.4e38) and
    // becomes infinity. Infinities and NaN skip this branch, because the cast handles them, and
    // are left for sigmaProblem to judge.
    if (std::isfinite(value) && std::fabs(value) > FLT_MAX) {
        return value > 0 ? HUGE_VALF : -HUGE_VALF;
    }
    return static_cast<float>(value);
}

// The library's own check of sigma for the kind, so that the tool accepts
// and refuses exactly what the library does, for the same reason. Returns
// the problem, or an empty text. The kind has passed oneOf(kinds), so it is
// given by value and the library's words leave unknown names out.
std::string sigmaProblem(float sigma, const std::string& kind) {
    try {
        velmane::checkSigma(sigma,
                            velmane::weightKindNamed(kind).value_or(velmane::WeightKind::exp));
    } catch (const cv::Exception& error) {
        // The err field holds the bare message, whereas what() would add OpenCV's source location
        // and function to it.
        return "--sigma: " + error.err;
    }
    return std::string();
}

// A pixel limit is a whole number from 0 up to 2^63.
CLI::Validator pixelCount() {
    return CLI::Validator(
        [](std::string& text) {
            char* end = nullptr;
            // strtoull sets errno on overflow but does not clear it on success, so a value left by
            // an earlier call would make a good number look bad.
            errno = 0;
            // strtoull accepts a minus sign and wraps the result, so "-1" would come back as 2^64
            // - 1. Insisting on digits also shuts out blanks and a plus sign. A number too large
            // for 64 bits is caught through errno, and one between 2^63 and that by the comparison
            // below.
            const bool digits =
                !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
            const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
            if (!digits || errno != 0 || value > (1ULL << 63)) {
                return "must be a whole number of pixels (0 for no limit), got " + quotedName(text);
            }
            return std::string();
        },
        "");
}

// A radius or thread count is a whole number from 0 up to the largest int.
CLI::Validator nonNegativeInt() {
    return CLI::Validator(
        [](std::string& text) {
            char* end = nullptr;
            errno = 0;
            const long long value = std::strtoll(text.c_str(), &end, 10);
            const bool number = end != text.c_str() && *end == '\0' && errno == 0;
            // Parsing in the wider type lets the range be tested before anything is narrowed: with
            // a 32-bit int, 2147483648 reads without error as a long long and is refused here.
            // "-1" also reads correctly and gets this message, which is what joinNegativeNumbers
            // relies on.
            if (!number || value < 0 || value > INT_MAX) {
                return "must be a whole number from 0 to " + std::to_string(INT_MAX) + ", got " +
                       quotedName(text);
            }
            return std::string();
        },
        "");
}

// One of the names, else the names allowed and the value given, quoted.
CLI::Validator oneOf(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) {
        list += (list.empty() ? "" : ", ") + name;
    }
    // Captures copies, because the validator is kept by the app and must not depend on how long
    // the caller's vector lives.
    return CLI::Validator(
        [names, list](std::string& text) {
            if (std::find(names.begin(), names.end(), text) != names.end()) {
                return std::string();
            }
            return "must be one of " + list + ", got " + quotedName(text);
        },
        "");
}

// Only the exact words are special, so "./self" falls through to file and names a file called
// self. An empty text means --guide was not given.
GuideSource guideSourceOf(const std::string& guide) {
    if (guide.empty()) {
        return GuideSource::automatic;
    }
    if (guide == "self") {
        return GuideSource::self;
    }
    if (guide == "gray") {
        return GuideSource::gray;
    }
    return GuideSource::file;
}

// The rules CLI11 cannot state: an output, and -o only for a single input.
// Returns the problem, or an empty text.
std::string outputProblem(const ToolSettings& settings) {
    // Giving both options needs no test here, since the parser has already refused that pair
    // through excludes. There is at least one input by now, because INPUT is required.
    if (settings.output.empty() && settings.outputDir.empty()) {
        return "no output: give -o OUTPUT for one INPUT, or --out-dir DIR for several";
    }
    if (!settings.output.empty() && settings.inputs.size() > 1) {
        return "-o takes a single INPUT, got " + std::to_string(settings.inputs.size()) +
               "; use --out-dir DIR for several";
    }
    return std::string();
}

// CLI11 reads "-o=NAME" as the name "=NAME"; the long form "--output=NAME"
// is the one with "=". Returns the problem, or an empty text.
std::string shortOptionProblem(int argc, char** argv) {
    // Works on the raw arguments and before the parse, because CLI11 would accept this form
    // without an error and the result would go to a file named "=NAME". Words after "--" are file
    // names and are left alone.
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") {
            break;
        }
        if (word.rfind("-o=", 0) == 0) {
            return "\"" + word +
                   "\": write -o NAME or --output=NAME (with -o=, the '=' would "
                   "become part of the name)";
        }
    }
    return std::string();
}

// An argument that looks like an option but is none, such as a file name that
// starts with '-'; empty when there is none.
std::string unknownOption(const CLI::App& app, const std::vector<char*>& argv) {
    for (std::size_t i = 1; i < argv.size(); ++i) {
        std::string word = argv[i];
        if (word == "--") {
            break;
        }
        // A lone "-" and words without a leading dash cannot be options.
        if (word.size() < 2 || word[0] != '-') {
            continue;
        }
        // Reduces the word to the option it would name: "--radius=5" to "--radius", and
        // "-oout.png" to "-o", since a short option may have its value attached. The whole word is
        // returned, so that the message shows what was typed.
        const std::string name =
            word.rfind("--", 0) == 0 ? word.substr(0, word.find('=')) : word.substr(0, 2);
        if (app.get_option_no_throw(name) == nullptr && name != "--help" && name != "-h" &&
            name != "--version") {
            return word;
        }
    }
    return std::string();
}

// The options whose value is a number, which may start with '-'.
constexpr std::array<const char*, 4> numberOptions = {"--radius", "--threads", "--sigma",
                                                      "--max-pixels"};

// True only if strtod uses up the whole word. This keeps "--radius -o" as two words, so that a
// forgotten value does not swallow the next option.
bool isNumber(const std::string& word) {
    char* end = nullptr;
    std::strtod(word.c_str(), &end);
    return !word.empty() && end == word.c_str() + word.size();
}

// The arguments with each negative number that follows an option of a
// number joined to it ("--radius -1" as "--radius=-1"): CLI11 would take
// the number for an option of its own, and the option's check says what is
// wrong with it. The words point into words, which must outlive them.
std::vector<char*> joinNegativeNumbers(int argc, char** argv, std::vector<std::string>& words) {
    words.assign(argv, argv + argc);
    // Starts after the program name and stops at "--", behind which words are file names. An
    // option already written with '=' does not equal a bare name in the list and stays as it is.
    for (std::size_t i = 1; i + 1 < words.size() && words[i] != "--"; ++i) {
        const bool numberOption =
            std::find_if(numberOptions.begin(), numberOptions.end(), [&](const char* option) {
                return words[i] == option;
            }) != numberOptions.end();
        const std::string& next = words[i + 1];
        if (numberOption && next.size() > 1 && next[0] == '-' && isNumber(next)) {
            // next refers to an element of words, so it has to be read before the erase shifts the
            // elements. With "velmane --radius -1 a.png", i is 1: the word becomes "--radius=-1",
            // the "-1" is removed and "a.png" moves to index 2.
            words[i] += "=" + next;
            words.erase(words.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        }
    }
    // The pointers are taken only once the words are final, because appending to or moving a
    // string can relocate its characters.
    std::vector<char*> joined(words.size());
    std::transform(words.begin(), words.end(), joined.begin(),
                   [](std::string& word) { return word.data(); });
    return joined;
}

// The edits (insertions, deletions, substitutions, swaps of neighbours)
// that turn a into b.
std::size_t editDistance(const std::string& a, const std::string& b) {
    // d[i][j] is the distance between the first i characters of a and the first j of b. Row 0 and
    // column 0 are pure insertions and deletions, and each other cell builds on neighbours already
    // filled in, so the last cell is the answer.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            // Two neighbouring characters in swapped order count as one edit instead of two. For
            // "--raduis" and "--radius" the "ui" and "iu" meet at i = j = 7, where d[5][5] + 1
            // gives 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// The long options a mistyped option most likely meant: for "-x" those
// whose name starts with x, for "--name" those it begins, else those
// nearest to it within two edits. Empty when none is near.
std::vector<std::string> nearestOptions(const CLI::App& app, const std::string& word) {
    std::vector<std::string> names;
    for (const CLI::Option* option : app.get_options()) {
        // Only long names are collected, so the positional INPUT adds nothing and -o is suggested
        // as --output.
        for (const std::string& name : option->get_lnames()) {
            names.push_back("--" + name);
        }
    }
    const bool shortForm = word.size() == 2 && word[0] == '-' && word[1] != '-';
    // Brings the typed word into the form of the names: "-s" becomes "--s", which "--sigma" begins
    // with, and "--raduis=5" loses its value.
    const std::string typed =
        shortForm ? "--" + word.substr(1) : word.substr(0, std::min(word.find('='), word.size()));
    std::vector<std::string> found;
    std::copy_if(names.begin(), names.end(), std::back_inserter(found),
                 [&](const std::string& name) { return name.rfind(typed, 0) == 0; });
    // A word with one dash and more than one letter, such as "-in.png", leaves here with an empty
    // list, and unknownOptionProblem then explains how to pass a file name that starts with '-'.
    if (!found.empty() || shortForm || typed.rfind("--", 0) != 0) {
        return found;
    }
    std::size_t nearest = 3;
    for (const std::string& name : names) {
        const std::size_t distance = editDistance(typed, name);
        if (distance < nearest) {
            nearest = distance;
            found.clear();
        }
        if (distance == nearest) {
            found.push_back(name);
        }
    }
    return found;
}

std::string unknownOptionProblem(const CLI::App& app, const std::string& word) {
    const std::vector<std::string> nearest = nearestOptions(app, word);
    if (nearest.empty()) {
        return "unknown option " + quotedName(word) +
               "; a file name that starts with '-' goes after '--' (velmane -o OUT -- " +
               quotedName(word) + ")";
    }
    std::string options;
    for (std::size_t i = 0; i < nearest.size(); ++i) {
        // Puts " or " before the last name and ", " before those in between: three names read "a,
        // b or c", two read "a or b".
        options += (i == 0 ? "" : i + 1 == nearest.size() ? " or " : ", ") + nearest[i];
    }
    return "unknown option " + quotedName(word) + "; did you mean " + options + "?";
}

// The library's default sigma as the help shows it and the parser reads it
// (the shortest text that reads back as the same float).
std::string defaultSigmaText() {
    std::ostringstream text;
    text << velmane::defaultSigma;
    return text.str();
}

}  // namespace

ParsedCommandLine parseCommandLine(int argc, char** argv) {
    ToolSettings settings;
    // These options cannot be stored directly in the settings: their texts are translated after
    // the parse. sigma and precision start as the text of the library's defaults, so that a given
    // and an omitted option take the same path.
    std::string guide;
    std::string sigma = defaultSigmaText();
    std::string precision(velmane::nameOf(velmane::FilterOptions().precision));
    std::string mask;
    std::string guideFolder;
    const std::vector<std::string> kinds(velmane::kindNames.begin(), velmane::kindNames.end());

    // The options keep references to the variables above, which is why those are declared first
    // and outlive the app.
    CLI::App app(description, "velmane");
    app.formatter(std::make_shared<ToolFormatter>());
    app.footer(footer);
    app.set_version_flag("--version", std::string("velmane ") + VELMANE_VERSION_STRING);
    // Has to follow the formatter call, since it sets the width on whichever formatter is
    // installed at this moment.
    app.get_formatter()->column_width(30);

    // option_text states each value and its default plainly, in place of
    // CLI11's type, validator and exclusion notes.
    app.add_option("INPUT", settings.inputs, "Pictures to filter")->required()->option_text("...");
    CLI::Option* output =
        app.add_option("-o,--output", settings.output, "Result file for a single INPUT")
            ->option_text("OUTPUT");
    CLI::Option* outputDir =
        app.add_option("--out-dir", settings.outputDir,
                       "Folder for the results of several INPUTs,\neach under its input's name")
            ->option_text("DIR");
    output->excludes(outputDir);
    app.add_option("--guide", guide,
                   "A guide FILE, self (the input) or gray (its gray\nversion); default: self "
                   "for 8-bit input with 1\nor 3 channels, gray otherwise")
        ->option_text("FILE|self|gray");
    CLI::Option* guideDir =
        app.add_option("--guide-dir", guideFolder,
                       "A folder of guides, one for each INPUT: the\nfile of the input's name, "
                       "or of its name with\nanother extension (a.flo takes a.png)")
            ->option_text("DIR");
    // Looks --guide up by name, so that option must have been added before this line. Because of
    // the exclusion, guide is empty whenever guideFolder is set.
    guideDir->excludes("--guide");
    // The help text is put together now, while sigma still holds the default. The defaults shown
    // for kind, radius, threads, precision and the pixel limit are typed in by hand and have to
    // follow any change of the real ones.
    app.add_option("--sigma", sigma,
                   "Weight scale of exp, iv1 and iv2: larger sigma,\nmore even weights; "
                   "from 1e-10 to 1e10.\nThe other kinds ignore it")
        ->check(number())
        ->option_text("S (default " + sigma + ")");
    app.add_option(
           "--kind", settings.filter.kind,
           "How guide distance d becomes weight:\nexp = exp(-d^2/(2 sigma^2)), iv1 = 1/(d+sigma),\n"
           "iv2 = 1/(d^2+sigma^2), cos, jac, off (weights 1)")
        ->check(oneOf(kinds))
        ->option_text("KIND (default exp)");
    app.add_option("--mask", mask,
                   "Pixels that count as neighbours: those where\nFILE, an 8-bit gray picture, "
                   "is non-zero, or\nwith nonzero those where every channel of\nthe input is "
                   "non-zero (a depth or disparity\nmap whose 0 marks a missing value). Every\n"
                   "pixel gets the median of the counting pixels\nof its window")
        ->option_text("FILE|nonzero");
    app.add_option("--radius", settings.filter.options.radius,
                   "Window radius: the window is 2R+1 pixels square")
        ->check(nonNegativeInt())
        ->option_text("R (default 10)");
    app.add_option("--threads", settings.filter.options.threads, "Threads to filter with")
        ->check(nonNegativeInt())
        ->option_text("N (default 0: one per core)");
    const std::vector<std::string> precisions(velmane::precisionNames.begin(),
                                              velmane::precisionNames.end());
    app.add_option("--precision", precision,
                   "16-bit and float input: levels filters on at\nmost 256 levels per channel; "
                   "values gives the\nweighted median of the actual values (slower)")
        ->check(oneOf(precisions))
        ->option_text("levels|values (default levels)");
    app.add_flag("--float", settings.filter.asFloat,
                 "Filter an 8-bit input in float precision (values / 255);\n16-bit and float "
                 "inputs always are");
    app.add_flag("--time", settings.time, "Print each file's filter time on stderr");
    app.add_option("--max-pixels", settings.filter.maxPixels,
                   "Refuse pictures of more pixels, read from\nthe header before decoding; 0: no "
                   "limit")
        ->check(pixelCount())
        ->option_text("N (default 2^28 = 268435456)");

    const std::string shortOption = shortOptionProblem(argc, argv);
    if (!shortOption.empty()) {
        reportUsageError(shortOption);
        return {std::nullopt, exitUsage};
    }
    std::vector<std::string> words;
    std::vector<char*> joined = joinNegativeNumbers(argc, argv, words);
    try {
        app.parse(static_cast<int>(joined.size()), joined.data());
    } catch (const CLI::ParseError& error) {
        // CLI11 throws for --help and --version too, with exit code 0; app.exit then prints the
        // requested text.
        if (error.get_exit_code() == 0) {
            app.exit(error);  // --help or --version
            return {std::nullopt, exitDone};
        }
        // An unknown option takes precedence over CLI11's message, which may name only a
        // consequence of it. The joined words are searched, not argv, because there a "-1" after
        // --radius would pass for an unknown option.
        const std::string unknown = unknownOption(app, joined);
        reportUsageError(unknown.empty() ? std::string(error.what())
                                         : unknownOptionProblem(app, unknown));
        return {std::nullopt, exitUsage};
    }

    settings.filter.sigma = sigmaValue(sigma);
    // Checked by oneOf(precisions).
    settings.filter.options.precision =
        velmane::precisionNamed(precision).value_or(velmane::Precision::levels);
    // Both problems are worked out before the loop starts, and the first one that is not empty is
    // reported, so a missing output comes before a bad sigma.
    for (const std::string& problem :
         {outputProblem(settings), sigmaProblem(settings.filter.sigma, settings.filter.kind)}) {
        if (!problem.empty()) {
            reportUsageError(problem);
            return {std::nullopt, exitUsage};
        }
    }
    settings.filter.maskNonZero = mask == "nonzero";
    // At most one of the two mask settings is in force. maskPath stays empty for "nonzero", and
    // protectedFilesOf takes a non-empty path as a file to protect.
    settings.filter.maskPath = settings.filter.maskNonZero ? "" : mask;
    settings.filter.guideSource = guideSourceOf(guide);
    settings.filter.guidePath = settings.filter.guideSource == GuideSource::file ? guide : "";
    if (!guideFolder.empty()) {
        std::error_code error;
        // The error_code overloads report a failed lookup as false instead of throwing, so a
        // folder that cannot be examined also ends as a usage error.
        if (!std::filesystem::is_directory(guideFolder, error)) {
            reportUsageError("guide folder " + quotedName(guideFolder) +
                             (std::filesystem::exists(guideFolder, error) ? " is not a folder"
                                                                          : " does not exist"));
            return {std::nullopt, exitUsage};
        }
        // Replaces the automatic source that the empty guide text produced above. guidePath now
        // names a folder, so code that reads it has to look at guideSource first.
        settings.filter.guideSource = GuideSource::folder;
        settings.filter.guidePath = guideFolder;
    }
    return {std::move(settings), exitDone};
}

}  // namespace velmane_tool
