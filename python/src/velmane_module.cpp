// The Python module velmane._velmane: the filter on numpy arrays.
//
// Every array argument is checked for dtype and shape here, then copied into a
// cv::Mat of its own while the GIL is held; the filter then runs with the GIL
// released, so Python threads can filter several images at once and no other
// thread can change the pixels under it. The result cv::Mat is handed to numpy
// without a copy: the new array keeps it alive through a capsule.
#include <Velmane>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// ---- Array checks.

std::string shapeText(const py::array& array) {
    std::ostringstream text;
    text << "(";
    for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
        text << (axis > 0 ? ", " : "") << array.shape(axis);
    }
    text << (array.ndim() == 1 ? ",)" : ")");
    return text.str();
}

std::string dtypeText(const py::array& array) {
    return py::str(array.dtype()).cast<std::string>();
}

template <typename T>
bool hasDtype(const py::array& array) {
    // Equivalent dtypes only: a float64 or a byte-swapped float32 is not one.
    return py::isinstance<py::array_t<T>>(array);
}

[[noreturn]] void rejectDtype(const char* what, const char* accepted, const py::array& array) {
    throw py::type_error(std::string(what) + " must have dtype " + accepted + ", got " +
                         dtypeText(array));
}

[[noreturn]] void rejectShape(const char* what, const char* accepted, const py::array& array) {
    throw py::value_error(std::string(what) + " must have shape " + accepted + ", got shape " +
                          shapeText(array));
}

std::string typeName(const py::handle& object) {
    return py::str(py::type::of(object).attr("__name__")).cast<std::string>();
}

// Only numpy arrays (and their subclasses) are taken: anything else would
// need a conversion whose dtype the caller did not choose.
py::array requireArray(const char* what, const char* accepted, const py::object& object) {
    if (!py::isinstance<py::array>(object)) {
        throw py::type_error(std::string(what) + " must be a numpy.ndarray of dtype " + accepted +
                             ", got " + typeName(object));
    }
    return py::reinterpret_borrow<py::array>(object);
}

int imageExtent(const char* what, const py::array& array, py::ssize_t axis) {
    const py::ssize_t extent = array.shape(axis);
    if (extent > std::numeric_limits<int>::max()) {
        throw py::value_error(std::string(what) + " of shape " + shapeText(array) +
                              " is too large: every axis must be below 2**31");
    }
    return static_cast<int>(extent);
}

// The cv::Mat layout of a (H, W) or (H, W, C) array.
struct ImageLayout {
    int rows = 0;
    int cols = 0;
    int channels = 1;
    bool channelAxis = false;  // a third axis, even of length 1
};

ImageLayout imageLayout(const char* what, const char* accepted, const py::array& array) {
    if (array.ndim() != 2 && array.ndim() != 3) {
        rejectShape(what, accepted, array);
    }
    ImageLayout layout;
    layout.rows = imageExtent(what, array, 0);
    layout.cols = imageExtent(what, array, 1);
    if (array.ndim() == 3) {
        layout.channelAxis = true;
        const py::ssize_t channels = array.shape(2);
        if (channels < 1 || channels > CV_CN_MAX) {
            throw py::value_error(std::string(what) + " must have 1 to " +
                                  std::to_string(CV_CN_MAX) + " channels, got shape " +
                                  shapeText(array));
        }
        layout.channels = static_cast<int>(channels);
    }
    return layout;
}

// ---- numpy to cv::Mat, with the GIL held.

// A continuous cv::Mat with its own copy of the array's bytes, in the array's
// channel order. Strided arrays (slices, transposes, Fortran order, negative
// steps) are gathered into C order first.
template <typename T>
cv::Mat copyToMat(const py::array& array, const ImageLayout& layout, int depth) {
    auto contiguous = py::array_t<T, py::array::c_style>::ensure(array);
    if (!contiguous) {
        throw py::error_already_set();
    }
    const cv::Mat view(layout.rows, layout.cols, CV_MAKETYPE(depth, layout.channels),
                       const_cast<T*>(contiguous.data()));
    return view.clone();
}

struct InputImage {
    cv::Mat mat;
    ImageLayout layout;
    // A uint16 image is filtered as float values and its result turned back
    // into uint16: the filtered values are values of the input, so both
    // conversions are exact.
    bool uint16 = false;
};

// A uint16 array as a float cv::Mat of the same values (every uint16 is
// exact in a float), converted straight from the array's bytes.
cv::Mat uint16ToFloatMat(const py::array& array, const ImageLayout& layout) {
    auto contiguous = py::array_t<std::uint16_t, py::array::c_style>::ensure(array);
    if (!contiguous) {
        throw py::error_already_set();
    }
    const cv::Mat view(layout.rows, layout.cols, CV_MAKETYPE(CV_16U, layout.channels),
                       const_cast<std::uint16_t*>(contiguous.data()));
    cv::Mat floating;
    view.convertTo(floating, CV_32F);
    return floating;
}

InputImage imageFromObject(const py::object& object) {
    constexpr const char* what = "image";
    constexpr const char* dtypes = "uint8, uint16 or float32";
    const py::array image = requireArray(what, dtypes, object);
    InputImage input;
    input.uint16 = hasDtype<std::uint16_t>(image);
    if (!hasDtype<std::uint8_t>(image) && !hasDtype<float>(image) && !input.uint16) {
        rejectDtype(what, dtypes, image);
    }
    input.layout = imageLayout(what, "(H, W) or (H, W, C)", image);
    if (input.uint16) {
        input.mat = uint16ToFloatMat(image, input.layout);
    } else if (hasDtype<std::uint8_t>(image)) {
        input.mat = copyToMat<std::uint8_t>(image, input.layout, CV_8U);
    } else {
        input.mat = copyToMat<float>(image, input.layout, CV_32F);
    }
    return input;
}

// The filter's result in the input's dtype: a uint16 image's float result
// holds only values of the input, so the conversion back rounds nothing.
cv::Mat inInputDepth(cv::Mat result, const InputImage& input) {
    if (!input.uint16) {
        return result;
    }
    cv::Mat restored;
    result.convertTo(restored, CV_16U);
    return restored;
}

// A guide is gray, (H, W) or (H, W, 1), or colour, (H, W, 3).
cv::Mat guideFromObject(const py::object& object) {
    constexpr const char* what = "guide";
    constexpr const char* shapes = "(H, W) or (H, W, 3)";
    const py::array guide = requireArray(what, "uint8", object);
    if (!hasDtype<std::uint8_t>(guide)) {
        rejectDtype(what, "uint8", guide);
    }
    if (guide.ndim() == 3 && guide.shape(2) != 1 && guide.shape(2) != 3) {
        rejectShape(what, shapes, guide);
    }
    const ImageLayout layout = imageLayout(what, shapes, guide);
    return copyToMat<std::uint8_t>(guide, layout, CV_8U);
}

// None gives the empty mask (every pixel counts); bool masks are copied as
// their bytes 0 and 1.
cv::Mat maskFromObject(const py::object& mask) {
    constexpr const char* what = "mask";
    if (mask.is_none()) {
        return cv::Mat();
    }
    const py::array array = requireArray(what, "bool or uint8 (or None)", mask);
    const bool isBool = hasDtype<bool>(array);
    if (!isBool && !hasDtype<std::uint8_t>(array)) {
        rejectDtype(what, "bool or uint8", array);
    }
    if (array.ndim() != 2) {
        rejectShape(what, "(H, W)", array);
    }
    ImageLayout layout;
    layout.rows = imageExtent(what, array, 0);
    layout.cols = imageExtent(what, array, 1);
    return isBool ? copyToMat<bool>(array, layout, CV_8U)
                  : copyToMat<std::uint8_t>(array, layout, CV_8U);
}

// ---- Scalar arguments.
//
// They are taken as plain objects and converted here, so that a wrong one
// gets a short message naming it instead of pybind11's list of overloads.

// A Python int or anything with __index__ (numpy integers), within int;
// negative values are left to the library, which names its own range.
int intArgument(const char* name, const py::object& value) {
    if (PyFloat_Check(value.ptr()) || !PyIndex_Check(value.ptr())) {
        throw py::type_error(std::string(name) + " must be an int, got " + typeName(value));
    }
    const py::int_ number = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
    if (!number) {
        throw py::error_already_set();
    }
    int overflow = 0;
    const long long whole = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    const bool tooLarge =
        overflow > 0 || (overflow == 0 && whole > std::numeric_limits<int>::max());
    const bool tooSmall =
        overflow < 0 || (overflow == 0 && whole < std::numeric_limits<int>::min());
    if (tooLarge) {
        throw py::value_error(std::string(name) + " must be at most " +
                              std::to_string(std::numeric_limits<int>::max()) + ", got " +
                              py::repr(number).cast<std::string>());
    }
    if (tooSmall) {
        throw py::value_error(std::string(name) + " must be 0 or more, got " +
                              py::repr(number).cast<std::string>());
    }
    return static_cast<int>(whole);
}

// A Python float or int, or anything with __float__ or __index__; a text is
// not read as a number. Values beyond the float range become infinities,
// which the library then rejects where sigma is used.
float floatArgument(const char* name, const py::object& value) {
    const bool number =
        PyFloat_Check(value.ptr()) || PyIndex_Check(value.ptr()) || py::hasattr(value, "__float__");
    if (!number || PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) {
        throw py::type_error(std::string(name) + " must be a float, got " + typeName(value));
    }
    const double real = PyFloat_AsDouble(value.ptr());
    if (real == -1.0 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    if (std::isfinite(real) && std::fabs(real) > std::numeric_limits<float>::max()) {
        const float infinity = std::numeric_limits<float>::infinity();
        return real > 0 ? infinity : -infinity;
    }
    return static_cast<float>(real);
}

std::string kindList() {
    std::string list;
    for (const std::string_view name : velmane::kindNames) {
        list += (list.empty() ? "'" : ", '") + std::string(name) + "'";
    }
    return list;
}

// One of the six kind names exactly. The C++ entry lets any other name act
// as "exp"; from Python a misspelt name is far more likely than a wish for
// that fallback, so it is refused.
std::string kindArgument(const py::object& value) {
    if (!PyUnicode_Check(value.ptr())) {
        throw py::type_error("kind must be a str, one of " + kindList() + ", got " +
                             typeName(value));
    }
    std::string kind = value.cast<std::string>();
    for (const std::string_view name : velmane::kindNames) {
        if (kind == name) {
            return kind;
        }
    }
    throw py::value_error("kind must be one of " + kindList() + ", got " +
                          py::repr(value).cast<std::string>());
}

// ---- cv::Mat to numpy.

// A new array of the input's shape and dtype that owns the result's pixels.
py::array arrayFromMat(cv::Mat result, const ImageLayout& layout) {
    if (!result.isContinuous()) {
        result = result.clone();
    }
    std::vector<py::ssize_t> shape = {layout.rows, layout.cols};
    if (layout.channelAxis) {
        shape.push_back(layout.channels);
    }
    const py::dtype dtype = result.depth() == CV_32F   ? py::dtype::of<float>()
                            : result.depth() == CV_16U ? py::dtype::of<std::uint16_t>()
                                                       : py::dtype::of<std::uint8_t>();
    auto owner = std::make_unique<cv::Mat>(std::move(result));
    void* data = owner->data;
    py::capsule keepAlive(owner.get(), [](void* mat) { delete static_cast<cv::Mat*>(mat); });
    static_cast<void>(owner.release());  // the capsule owns the cv::Mat now
    return py::array(dtype, shape, data, keepAlive);
}

// ---- The prepared guide.

// A prepared guide with what it was made from, for repr and the attributes.
struct Prepared {
    velmane::PreparedGuide guide;
    int channels = 1;
    float sigma = 0.0f;
    std::string kind;
};

std::string preparedRepr(const Prepared& prepared) {
    std::ostringstream text;
    text << "PreparedGuide(shape=(" << prepared.guide.indices.rows << ", "
         << prepared.guide.indices.cols << "), channels=" << prepared.channels
         << ", clusters=" << prepared.guide.nF << ", sigma=" << prepared.sigma << ", kind='"
         << prepared.kind << "')";
    return text.str();
}

// ---- The functions of the module.

velmane::FilterOptions filterOptions(const py::object& radius, const py::object& threads) {
    velmane::FilterOptions options;
    options.radius = intArgument("radius", radius);
    options.threads = intArgument("threads", threads);
    return options;
}

py::array filterWithGuide(const py::object& image, const py::object& guide,
                          const py::object& sigmaObject, const py::object& kindObject,
                          const py::object& mask, const py::object& radius,
                          const py::object& threads) {
    if (py::isinstance<Prepared>(guide)) {
        throw py::type_error(
            "a prepared guide holds its sigma and kind: with it, give only mask, radius and "
            "threads, as keywords");
    }
    const InputImage input = imageFromObject(image);
    const cv::Mat guideMat = guideFromObject(guide);
    const float sigma = floatArgument("sigma", sigmaObject);
    std::string kind = kindArgument(kindObject);
    const cv::Mat maskMat = maskFromObject(mask);
    const velmane::FilterOptions options = filterOptions(radius, threads);
    cv::Mat result;
    {
        py::gil_scoped_release release;
        result = inInputDepth(velmane::guidedMedianFilter(input.mat, guideMat, sigma,
                                                          std::move(kind), maskMat, options),
                              input);
    }
    return arrayFromMat(std::move(result), input.layout);
}

py::array filterWithPrepared(const py::object& image, const Prepared& prepared,
                             const py::object& mask, const py::object& radius,
                             const py::object& threads) {
    const InputImage input = imageFromObject(image);
    const cv::Mat maskMat = maskFromObject(mask);
    const velmane::FilterOptions options = filterOptions(radius, threads);
    cv::Mat result;
    {
        py::gil_scoped_release release;
        result = inInputDepth(
            velmane::guidedMedianFilter(input.mat, prepared.guide, maskMat, options), input);
    }
    return arrayFromMat(std::move(result), input.layout);
}

std::shared_ptr<Prepared> prepare(const py::object& guide, const py::object& sigmaObject,
                                  const py::object& kindObject) {
    const cv::Mat guideMat = guideFromObject(guide);
    const float sigma = floatArgument("sigma", sigmaObject);
    std::string kind = kindArgument(kindObject);
    auto prepared = std::make_shared<Prepared>();
    prepared->channels = guideMat.channels();
    prepared->sigma = sigma;
    prepared->kind = kind;
    {
        py::gil_scoped_release release;
        prepared->guide = velmane::prepareGuide(guideMat, sigma, std::move(kind));
    }
    return prepared;
}

// ---- Docstrings.

constexpr const char* moduleDoc = R"doc(Guided weighted median filter on numpy arrays.

Every output pixel is the weighted median of the input values in a square
window around it; each neighbour is weighted by how similar its guide value is
to the guide value at the window centre. The results equal those of the C++
library (the header <Velmane>) bit for bit when both are given the same bytes.
)doc";

constexpr const char* filterDoc =
    R"doc(guided_median_filter(image, guide, sigma=25.5, kind="exp", mask=None, radius=10, threads=0)
guided_median_filter(image, prepared, *, mask=None, radius=10, threads=0)

Filter an image by the weighted median steered by a guide.

Parameters
----------
image : numpy.ndarray
    The image to filter: shape (H, W) or (H, W, C), dtype uint8, uint16 or
    float32 (float values must be finite). Each channel is filtered on its
    own. A uint16 image (depth maps, disparities) is filtered in float
    precision, as the command-line tool does, and returned as uint16 holding
    only values of the input, so nothing is rounded. Other dtypes raise
    TypeError; convert explicitly (float64 is not narrowed).
    A uint16 or float32 channel is filtered on at most 256 levels that adapt
    to its values: each level stands for a group of nearby values, so a
    channel with more than 256 distinct values (a disparity map with
    sub-pixel steps, say) comes back with at most 256 of them, and results
    can be off by up to about the width of a group (roughly the value range
    / 256).
guide : numpy.ndarray or PreparedGuide
    An array of dtype uint8 and shape (H, W) (its gray levels steer the
    weights) or (H, W, 3) (its colours are clustered into at most 256
    clusters), or a guide made by prepare_guide for images of this size.
    With a prepared guide, sigma and kind are those given to prepare_guide
    (the result equals, bit for bit, the call with that guide array, sigma
    and kind) and the remaining arguments are keyword-only.
sigma : float
    Scale of the weights for the kinds "exp", "iv1" and "iv2"; must be finite
    and above 0 for them. The other kinds ignore it.
kind : str
    Weight kind, one of KINDS: "exp" (Gaussian), "iv1", "iv2" (inverse
    distance), "cos", "jac" (colour guides) or "off" (all weights equal, a
    plain median). Any other name raises ValueError.
mask : numpy.ndarray or None
    None, or shape (H, W) of dtype bool or uint8: only pixels whose mask is
    non-zero count as neighbours; every pixel still receives an output. A
    pixel whose window holds no counting pixel gets the lowest level: 0 for
    uint8, the value of the lowest level (near the channel's minimum) for
    float32. To keep the input at the pixels that do not count, copy it
    back: ``out[~mask] = image[~mask]``.
radius : int
    Window radius: the window is 2 * radius + 1 pixels square, clipped at
    the borders. 0 or more.
threads : int
    Threads sharing the work; 0 (the default) means one per core, unlike
    the C++ library's FilterOptions, whose default is 1. The result does
    not depend on it.

Returns
-------
numpy.ndarray
    A new array of the image's shape and dtype.

Raises
------
TypeError
    An array argument is not a numpy.ndarray or has a dtype that is not
    accepted, sigma is not a number, kind not a str, radius or threads not
    an int, or sigma or kind is given with a prepared guide.
ValueError
    An array has the wrong shape or channel count, kind is not one of
    KINDS, radius or threads lies beyond the int range, or the library
    rejected the call (sizes that differ, non-finite values, a negative
    radius, ...; then the message is the library's).

Notes
-----
Arrays are read as they are, in the channel order given, and never
modified. A colour guide's clustering depends on its channel order, so an
RGB and a BGR copy of one guide can give slightly different results. The
GIL is released while the filter runs.
)doc";

constexpr const char* prepareDoc =
    R"doc(prepare_guide(guide, sigma=25.5, kind="exp") -> PreparedGuide

Index a guide once for filtering several images with it.

Parameters
----------
guide : numpy.ndarray
    dtype uint8, shape (H, W) or (H, W, 3); see guided_median_filter.
sigma : float
    Scale of the weights; see guided_median_filter.
kind : str
    Weight kind, one of KINDS; see guided_median_filter.

Returns
-------
PreparedGuide
    Pass it as the guide of guided_median_filter for images of shape (H, W)
    or (H, W, C). The result is the same, bit for bit, as passing the guide
    array with this sigma and kind. One prepared guide may be used by
    several threads at once.

Raises
------
TypeError
    The guide's dtype is not uint8, sigma is not a number or kind not a str.
ValueError
    The guide has the wrong shape, kind is not one of KINDS, or the library
    rejected the call.
)doc";

constexpr const char* preparedClassDoc = R"doc(A guide indexed by prepare_guide.

It holds the guide index map and the weight table that the filter reads, and
serves any number of guided_median_filter calls on images of its shape. It is
made only by prepare_guide and cannot be changed.
)doc";

}  // namespace

PYBIND11_MODULE(_velmane, module) {
    module.doc() = moduleDoc;
    // The docstrings carry hand-written signatures: pybind11's would show
    // the array arguments as "object".
    py::options options;
    options.disable_function_signatures();

    // pybind11 takes a plain function of a std::exception_ptr by value.
    // NOLINTNEXTLINE(performance-unnecessary-value-param)
    py::register_local_exception_translator([](std::exception_ptr error) {
        try {
            if (error) {
                std::rethrow_exception(error);
            }
        } catch (const cv::Exception& exception) {
            PyErr_SetString(PyExc_ValueError, exception.err.c_str());
        }
    });

    py::class_<Prepared, std::shared_ptr<Prepared>>(module, "PreparedGuide", preparedClassDoc)
        .def_property_readonly(
            "shape",
            [](const Prepared& p) {
                return py::make_tuple(p.guide.indices.rows, p.guide.indices.cols);
            },
            "The (H, W) of the images this guide serves.")
        .def_property_readonly(
            "channels", [](const Prepared& p) { return p.channels; },
            "Channels of the guide it was made from: 1 (gray) or 3 (colour).")
        .def_property_readonly(
            "clusters", [](const Prepared& p) { return p.guide.nF; },
            "Number of guide indices: 256 for a gray guide, at most 256 for a colour guide.")
        .def_property_readonly(
            "sigma", [](const Prepared& p) { return p.sigma; }, "The sigma it was prepared with.")
        .def_property_readonly(
            "kind", [](const Prepared& p) { return p.kind; },
            "The weight kind it was prepared with.")
        .def("__repr__", &preparedRepr);

    // The prepared-guide overload is tried first: in pybind11's converting
    // pass any object would become a (0-d object) array for the other one.
    module.def("guided_median_filter", &filterWithPrepared, py::arg("image"), py::arg("guide"),
               py::kw_only(), py::arg("mask") = py::none(), py::arg("radius") = 10,
               py::arg("threads") = 0, filterDoc);
    module.def("guided_median_filter", &filterWithGuide, py::arg("image"), py::arg("guide"),
               py::arg("sigma") = 25.5f, py::arg("kind") = "exp", py::arg("mask") = py::none(),
               py::arg("radius") = 10, py::arg("threads") = 0);
    module.def("prepare_guide", &prepare, py::arg("guide"), py::arg("sigma") = 25.5f,
               py::arg("kind") = "exp", prepareDoc);

    py::tuple kinds(velmane::kindNames.size());
    for (std::size_t k = 0; k < velmane::kindNames.size(); ++k) {
        kinds[k] = py::str(velmane::kindNames[k].data(), velmane::kindNames[k].size());
    }
    module.attr("KINDS") = kinds;
    module.attr("__version__") = VELMANE_VERSION_STRING;
}
