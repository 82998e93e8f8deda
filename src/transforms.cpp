// ruvo_core.transforms: input transforms applied to the caller's table before it
// is split: dropping rows with missing values and label-encoding categorical columns.
#include "pyclass.hpp"

namespace ruvo {
namespace {

ModuleGlobals global;

const char* const kCatColMessage =
    "'cat_col' must not be empty. Please pass in the                              list of columns with "
    "categorical data ";
const char* const kContColMessage =
    "'cont_col' must not be empty. Please pass in the                             list of columns with "
    "continuous data ";

void require_columns(const py::object& cont_col, const py::object& cat_col) {
    if (cat_col.is_none()) raise(PyExc_ValueError, kCatColMessage);
    if (cont_col.is_none()) raise(PyExc_ValueError, kContColMessage);
}

py::object dropna_encode(py::object data, py::kwargs) {
    py::object pd = global("pd");
    py::object np = global("np");
    if (py::isinstance(data, pd.attr("DataFrame"))) return py::make_tuple(data.attr("dropna")(py::arg("axis") = 0), py::none());
    if (py::isinstance(data, np.attr("ndarray"))) {
        py::object any_nan = np.attr("isnan")(data).attr("any")(py::arg("axis") = 1);
        return py::make_tuple(data[~any_nan], py::none());
    }
    return py::none();
}

py::object encode_labels(py::object data, py::object cont_col, py::object cat_col, py::kwargs) {
    py::object pd = global("pd");
    if (!py::isinstance(data, pd.attr("DataFrame")))
        raise(PyExc_TypeError, "'data' must be a Pandas DataFrame object");
    py::object col_list = data.attr("columns").attr("values").attr("tolist")();
    require_columns(cont_col, cat_col);

    py::dict encoder;
    py::object data_encoded = pd.attr("DataFrame")();
    py::object label_encoder = global("LabelEncoder");
    py::object str = import("builtins").attr("str");
    for (py::handle name : cat_col) {
        py::object column_encoder = label_encoder();
        encoder[name] = column_encoder;
        // The text form is computed once and serves both the fit and the codes.
        py::object texts = data[name].attr("astype")(str);
        column_encoder.attr("fit")(texts);
        data_encoded[name] = column_encoder.attr("transform")(texts);
    }
    // The codes take the input's row labels so that they line up with the continuous
    // columns below, also when earlier transforms left gaps in the labels.
    data_encoded.attr("set_index")(data.attr("index"), py::arg("inplace") = true);

    py::list parts;
    parts.append(data.attr("loc")[py::make_tuple(full_slice(), cont_col)]);
    parts.append(data_encoded);
    data_encoded = py::none();
    py::object full_dataframe = pd.attr("concat")(parts, py::arg("axis") = 1);
    // Each intermediate frame is a whole copy of the table: release it as soon as
    // the next one exists, so that no more than two are alive at a time.
    parts = py::list();
    py::object reordered = full_dataframe[col_list];
    full_dataframe = py::none();
    full_dataframe = reordered.attr("copy")();
    return py::make_tuple(full_dataframe, encoder);
}

py::object decode_labels(py::object encoder, py::object data, py::object cont_col, py::object cat_col, py::kwargs) {
    py::object pd = global("pd");
    py::object data_decoded = pd.attr("DataFrame")();
    require_columns(cont_col, cat_col);
    for (py::handle name : cat_col) data_decoded[name] = encoder[name].attr("inverse_transform")(data[name]);
    data_decoded.attr("set_index")(data.attr("index"), py::arg("inplace") = true);

    py::list parts;
    parts.append(data.attr("loc")[py::make_tuple(full_slice(), cont_col)]);
    parts.append(data_decoded);
    return pd.attr("concat")(parts, py::arg("axis") = 1).attr("copy")();
}

void init_transforms(py::module_ m) {
    global.bind(m);
    m.attr("pd") = import("pandas");
    m.attr("np") = import("numpy");
    m.attr("LabelEncoder") = import("sklearn.preprocessing").attr("LabelEncoder");

    ClassBuilder(m, "Dropna", "Drops the rows that hold a missing value.")
        .static_method("encode", &dropna_encode, py::arg("data") = py::none(),
                       "Return (data without the rows holding a missing value, None).")
        .build();

    ClassBuilder(m, "EncodeLabels", "Replaces categorical columns by integer label codes.")
        .static_method("encode", &encode_labels, py::arg("data") = py::none(), py::arg("cont_col") = py::none(),
                       py::arg("cat_col") = py::none(),
                       "Return (data with each categorical column label-encoded, {column: fitted LabelEncoder}).")
        .static_method("decode", &decode_labels, py::arg("encoder") = py::none(), py::arg("data") = py::none(),
                       py::arg("cont_col") = py::none(), py::arg("cat_col") = py::none(),
                       "Return the continuous columns, then the categorical columns turned back into texts.")
        .build();
}

ModuleRegistrar registrar("ruvo_core.transforms", init_transforms);

}  // namespace
}  // namespace ruvo
