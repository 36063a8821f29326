// spark.datasets.simple_spark_dataset: SimpleSparkDataset, the dataset of
// three Spark splits without a protected attribute, and its prediction cache.
// The steps both dataset classes share (checksums, filtered splits, feature
// comparison, prediction caching) are defined here too (see modules.hpp).
//
// Module surface, in binding order:
//   List, Optional, Sequence, Tuple, Union    from typing
//   AbstractDataset, DatasetSegment, PredictionCache, SimpleDataset
//                                             from zolm.datasets
//   DataFrame                                 from pyspark.sql.dataframe
//   hash_df                                   from ..utils
//   BaseSparkDatasetMixin                     from .base_spark_dataset
//   SimpleSparkPredictionCache                class (PredictionCache[DataFrame, DataFrame])
//   SimpleSparkDataset                        class (BaseSparkDatasetMixin,
//                                                    SimpleDataset[DataFrame, DataFrame])
//
// SimpleSparkPredictionCache members (no docstrings):
//
// | member        | parameters after self                                      | result                             |
// |---------------|------------------------------------------------------------|------------------------------------|
// | __init__      | df: DataFrame, target_label: str, predicted_label: str     |                                    |
// | get_data      | condition: str = ''                                        | DataFrame                          |
// | get_target    | condition: str = ''                                        | Union[DataFrame, str]              |
// | get_protected | condition: str = ''  (returns None)                        | Optional[Union[DataFrame, str]]    |
// | get_predicted | condition: str = ''                                        | Union[DataFrame, str]              |
// | set_cache     | df: DataFrame, target_label: str, predicted_label: str     |                                    |
//
// SimpleSparkDataset members (docstring on the class only; everything else
// is the mixin's):
//
// | member                | parameters after self                                   | result                               |
// |-----------------------|---------------------------------------------------------|--------------------------------------|
// | __init__              | training_data: Optional[DataFrame] = None,              |                                      |
// |                       | validation_data: Optional[DataFrame] = None,            |                                      |
// |                       | testing_data: Optional[DataFrame] = None,               |                                      |
// |                       | feature_names: Optional[Sequence[str]] = None,          |                                      |
// |                       | categorical_features: Optional[Sequence[str]] = None,   |                                      |
// |                       | continuous_features: Optional[Sequence[str]] = None,    |                                      |
// |                       | date_features: Optional[Sequence[str]] = None,          |                                      |
// |                       | id_features: Optional[Sequence[str]] = None,            |                                      |
// |                       | history: Optional[List[Tuple[str, str, dict]]] = None,  |                                      |
// |                       | target_name: Optional[str] = None,                      |                                      |
// |                       | prediction_name: Optional[str] = None,                  |                                      |
// |                       | name: Optional[str] = None,                             |                                      |
// |                       | target_categorical: bool = True,                        |                                      |
// |                       | is_algorithmic: bool = False                            |                                      |
// | compare_feature       | other_dataset: AbstractDataset[DataFrame, DataFrame],   |                                      |
// |                       | afeature: str                                           |                                      |
// | filter                | condition: str,                                         | 'SimpleSparkDataset'                 |
// |                       | dataset_segment: DatasetSegment = DatasetSegment.ALL    |                                      |
// | cache_predictions     | predictions: DataFrame, prediction_name: str,           | None                                 |
// |                       | condition: str                                          |                                      |
// | get_predictions_cache |                                                         | Optional[SimpleSparkPredictionCache] |
#include "../modules.hpp"
#include "../../runtime/pyops.hpp"

namespace zspark {

using zrt::is_empty_text;
using zrt::truthy;

// ---------------------------------------------------------------------------
// Shared steps of the two dataset classes
// ---------------------------------------------------------------------------

namespace {

const char* const kSplitNames[3] = {"training_data", "validation_data", "testing_data"};
const char* const kSplitAttrs[3] = {"_training_data", "_validation_data", "_testing_data"};
const char* const kSegments[3] = {"TRAINING", "VALIDATION", "TESTING"};

// format(value & 0xffffffffffffffff, "016x"): a negative value is written in
// its 64-bit two's complement. Python integers, so sums never overflow.
py::object hex16(const py::object& value) {
  // All 64 bits set; and-ing a Python integer with it keeps the low 64 bits, so -1 becomes 2**64-1
  // and formats as ffffffffffffffff, while 255 gives 00000000000000ff.
  py::object mask = zrt::checked(PyLong_FromUnsignedLongLong(~0ULL));
  py::object reduced = value & mask;
  // The "016x" spec zero-pads to sixteen lowercase hex digits, so every checksum string has the
  // same width.
  return zrt::checked(PyObject_Format(reduced.ptr(), py::str("016x").ptr()));
}

}  // namespace

// Packs the thirteen constructor values into keywords and hands them to the next __init__ after
// this class in the method resolution order. Passing them by keyword means their order here need
// not match the receiving signature.
void init_mixin(const Call& call, py::handle self, const std::array<py::object, 13>& args) {
  // The order must match the initializer list built in init: there id_features comes before
  // date_features and target_categorical before name, unlike the public signature.
  static const char* const kKeywords[13] = {
      "training_data", "validation_data",     "testing_data", "feature_names", "categorical_features",
      "continuous_features", "id_features",   "date_features", "history",      "target_name",
      "prediction_name",     "target_categorical", "name"};
  py::dict kwargs;
  for (size_t i = 0; i < args.size(); ++i) kwargs[kKeywords[i]] = args[i];
  zrt::super_of(call, self).attr("__init__")(**kwargs);
}

// Must run after init_mixin, because it reads the _training_data, _validation_data and
// _testing_data attributes that the base initialiser is expected to set.
void write_checksums(const Call& call, py::handle self, py::handle is_algorithmic) {
  // Resets _checksum on every construction; the per-split strings are then written through the
  // checksum attribute, keyed by split name.
  self.attr("_checksum") = py::dict();
  py::object overall = py::int_(0);
  py::object splits[3];
  for (int i = 0; i < 3; ++i) splits[i] = self.attr(kSplitAttrs[i]);
  for (int i = 0; i < 3; ++i) {
    py::object value = py::int_(0);
    // A split adds 0 when it is None or when is_algorithmic is truthy, so the hash_df Spark pass
    // runs only for real splits of a non-algorithmic dataset.
    if (!splits[i].is_none() && !truthy(is_algorithmic)) value = zrt::global(call, "hash_df")(splits[i]);
    // The overall value is the plain integer sum before masking. Raw hashes 3, 5 and 0 give
    // "0000000000000008", and a negative sum wraps through hex16 as described above.
    overall = overall + value;
    self.attr("checksum")[kSplitNames[i]] = hex16(value);
  }
  self.attr("_overall_checksum") = hex16(overall);
}

// Builds a new dataset of the given class from filtered splits. The bias flag adds the protected
// attribute and the extra bias-only keywords. The new object is always marked algorithmic, so its
// constructor skips hashing the filtered frames.
py::object derived_dataset(const Call& call, py::handle self, const py::object& condition,
                           const py::object& dataset_segment, const char* dataset_class, bool bias) {
  py::object segments = zrt::global(call, "DatasetSegment");
  py::object splits[3];
  for (int i = 0; i < 3; ++i) {
    // A split is kept when the segment is ALL or names that split. TESTING, for example, filters
    // only _testing_data and passes None for training and validation.
    bool chosen = dataset_segment.equal(segments.attr("ALL")) || dataset_segment.equal(segments.attr(kSegments[i]));
    splits[i] = chosen ? self.attr(kSplitAttrs[i]).attr("filter")(condition) : py::none();
  }

  py::object feature_names = self.attr("all_feature_names");
  py::object protected_name;
  if (bias) {
    // Copies the names into a fresh list, so the appends below cannot change the source dataset's
    // all_feature_names.
    feature_names = zrt::new_list(feature_names);
    protected_name = self.attr("protected_name");
    // The protected column is added only if absent, so it is never listed twice.
    if (!zrt::contains(feature_names, protected_name)) feature_names.attr("append")(protected_name);
  }
  py::object prediction_name = self.attr("prediction_name");
  if (!prediction_name.is_none()) {
    // The bias path appends to the list copy. The simple path concatenates a one-element tuple,
    // which builds a new sequence rather than changing the original.
    if (bias) feature_names.attr("append")(prediction_name);
    else feature_names = feature_names + py::make_tuple(prediction_name);
  }

  py::object cls = zrt::global(call, dataset_class);
  py::dict kwargs;
  for (int i = 0; i < 3; ++i) kwargs[kSplitNames[i]] = splits[i];
  kwargs["feature_names"] = feature_names;
  kwargs["categorical_features"] = self.attr("categorical_features");
  kwargs["continuous_features"] = self.attr("continuous_features");
  kwargs["date_features"] = self.attr("date_feature_names");
  kwargs["id_features"] = self.attr("id_feature_names");
  kwargs["history"] = self.attr("history");
  if (bias) kwargs["protected_name"] = protected_name;
  kwargs["target_name"] = self.attr("target_name");
  if (!prediction_name.is_none()) kwargs["prediction_name"] = prediction_name;
  // The derived name records the filter: a dataset named "adult" filtered by "age > 30" becomes
  // "adult|age > 30". Repeated filters keep adding "|condition" parts.
  kwargs["name"] = py::str(self.attr("name")) + py::str("|") + py::str(condition);
  kwargs["target_categorical"] = self.attr("target_categorical");
  if (bias) kwargs["retain_protected_feature"] = self.attr("_retain_protected_feature");
  kwargs["is_algorithmic"] = py::bool_(true);
  // The class is looked up by name in the module globals at call time, so filter returns the class
  // bound under that name.
  return cls(**kwargs);
}

// Sample counts are compared first, which lets compare_feature return False without starting a
// Spark job.
bool sample_counts_differ(py::handle self, py::handle other) {
  py::object mine = self.attr("number_of_samples");
  return mine.not_equal(other.attr("number_of_samples"));
}

// The result is wrapped as a Python bool whatever isEmpty returns.
py::object no_rows(const py::object& difference) { return py::bool_(truthy(difference.attr("isEmpty")())); }

// The target column is read through target rather than feature, so the label is checked when
// afeature equals target_name. exceptAll keeps duplicates, so each of self's rows must be matched
// by a separate row of the other dataset, in any order. The check runs only in that direction.
py::object same_column(py::handle self, py::handle other, const py::object& afeature) {
  if (afeature.not_equal(self.attr("target_name"))) {
    py::object except_all = self.attr("feature")(afeature).attr("exceptAll");
    return no_rows(except_all(other.attr("feature")(afeature)));
  }
  py::object except_all = self.attr("target").attr("exceptAll");
  return no_rows(except_all(other.attr("target")));
}

// An empty condition caches the predictions unfiltered; any other text is passed to
// DataFrame.filter as a Spark SQL expression.
py::object predictions_to_cache(const py::object& predictions, const py::object& condition) {
  if (!is_empty_text(condition)) return predictions.attr("filter")(condition);
  return predictions;
}

// The first call creates the cache object from cache_args. Later calls reuse it and overwrite its
// contents through set_cache, so callers holding it see the new data.
void keep_predictions(py::handle self, py::handle cache_class, const py::tuple& cache_args) {
  py::object cache = self.attr("_prediction_cache");
  if (cache.is_none())
    self.attr("_prediction_cache") = cache_class(*cache_args);
  else
    cache.attr("set_cache")(*cache_args);
}

// Shared get_data step: an empty condition returns the whole cached frame, otherwise a filtered
// view of it; the cache itself is not changed.
py::object cached_data(py::handle cache, const py::object& condition) {
  py::object frame = cache.attr("_cache");
  if (is_empty_text(condition)) return frame;
  return frame.attr("filter")(condition);
}

namespace {

// ---------------------------------------------------------------------------
// SimpleSparkPredictionCache
// ---------------------------------------------------------------------------

py::object cache_init(Call& c) {
  // All state is set by set_cache, so construction and refreshing share one code path.
  c[0].attr("set_cache")(c[1], c[2], c[3]);
  return py::none();
}

py::object set_cache(Call& c) {
  py::handle self = c[0];
  // Keeps the frame returned by DataFrame.cache(), which marks it for Spark persistence, so later
  // get_data filters reuse the computed predictions.
  self.attr("_cache") = c[1].attr("cache")();
  self.attr("_target_label") = c[2];
  self.attr("_predicted_label") = c[3];
  return py::none();
}

// Each Decl pairs a method name, its Python signature text and its handler; the null third field
// matches these members having no docstrings.
const Decl kCacheInit = {"__init__", "(self, df: DataFrame, target_label: str, predicted_label: str)", nullptr,
                         cache_init};
const Decl kGetData = {"get_data", "(self, condition: str = '') -> DataFrame", nullptr,
                       [](Call& c) { return cached_data(c[0], c[1]); }};
// The condition is accepted but ignored: get_target and get_predicted return the stored
// column-name strings, not data.
const Decl kGetTarget = {"get_target", "(self, condition: str = '') -> Union[DataFrame, str]", nullptr,
                         [](Call& c) { return py::object(c[0].attr("_target_label")); }};
// Always None, because the simple dataset has no protected attribute.
const Decl kGetProtected = {"get_protected", "(self, condition: str = '') -> Optional[Union[DataFrame, str]]", nullptr,
                            [](Call&) { return py::object(py::none()); }};
const Decl kGetPredicted = {"get_predicted", "(self, condition: str = '') -> Union[DataFrame, str]", nullptr,
                            [](Call& c) { return py::object(c[0].attr("_predicted_label")); }};
const Decl kSetCache = {"set_cache", "(self, df: DataFrame, target_label: str, predicted_label: str)", nullptr,
                        set_cache};

// ---------------------------------------------------------------------------
// SimpleSparkDataset
// ---------------------------------------------------------------------------

enum Arg {
  // Positions in the call arguments follow the __init__ signature below, so date comes before id
  // and name before target_categorical. Reordering the signature requires reordering this enum.
  aSelf,
  aTraining,
  aValidation,
  aTesting,
  aFeatureNames,
  aCategorical,
  aContinuous,
  aDate,
  aId,
  aHistory,
  aTargetName,
  aPredictionName,
  aName,
  aTargetCategorical,
  aIsAlgorithmic,
};

py::object init(Call& c) {
  py::handle self = c[aSelf];
  init_mixin(c, self,
             {c[aTraining], c[aValidation], c[aTesting], c[aFeatureNames], c[aCategorical], c[aContinuous], c[aId],
              c[aDate], c[aHistory], c[aTargetName], c[aPredictionName], c[aTargetCategorical], c[aName]});
  // is_algorithmic is consumed here and not forwarded, so the base initialiser never receives it.
  write_checksums(c, self, c[aIsAlgorithmic]);
  // A None cache makes the first cache_predictions call construct a SimpleSparkPredictionCache
  // instead of calling set_cache.
  self.attr("_prediction_cache") = py::none();
  return py::none();
}

py::object compare_feature(Call& c) {
  py::handle self = c[0], other = c[1];
  if (sample_counts_differ(self, other)) return py::bool_(false);
  return same_column(self, other, c[2]);
}

// Non-bias path: no protected name or retain flag is passed to the new SimpleSparkDataset.
py::object filter(Call& c) { return derived_dataset(c, c[0], c[1], c[2], "SimpleSparkDataset", false); }

py::object cache_predictions(Call& c) {
  py::handle self = c[0];
  // Argument 3 is the condition and argument 2 the prediction column name. The frame is filtered
  // before caching, so the cache holds only the matching rows.
  py::object frame = predictions_to_cache(c[1], c[3]);
  keep_predictions(self, zrt::global(c, "SimpleSparkPredictionCache"),
                   py::make_tuple(frame, self.attr("target_name"), c[2]));
  return py::none();
}

const char* const kDatasetDoc = "\n    Implementation of the Simple dataset class using spark dataframes\n    ";

const Decl kInit = {"__init__",
                    "(self, training_data: Optional[DataFrame] = None, "
                    "validation_data: Optional[DataFrame] = None, "
                    "testing_data: Optional[DataFrame] = None, "
                    "feature_names: Optional[Sequence[str]] = None, "
                    "categorical_features: Optional[Sequence[str]] = None, "
                    "continuous_features: Optional[Sequence[str]] = None, "
                    "date_features: Optional[Sequence[str]] = None, "
                    "id_features: Optional[Sequence[str]] = None, "
                    "history: Optional[List[Tuple[str, str, dict]]] = None, "
                    "target_name: Optional[str] = None, "
                    "prediction_name: Optional[str] = None, "
                    "name: Optional[str] = None, "
                    "target_categorical: bool = True, "
                    "is_algorithmic: bool = False)",
                    nullptr, init};
const Decl kCompareFeature = {"compare_feature",
                              "(self, other_dataset: AbstractDataset[DataFrame, DataFrame], afeature: str)", nullptr,
                              compare_feature};
const Decl kFilter = {"filter",
                      "(self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL) "
                      "-> 'SimpleSparkDataset'",
                      nullptr, filter};
const Decl kCachePredictions = {"cache_predictions",
                                "(self, predictions: DataFrame, prediction_name: str, condition: str) -> None",
                                nullptr, cache_predictions};
// Returns None until cache_predictions has run at least once on this instance.
const Decl kGetPredictionsCache = {"get_predictions_cache", "(self) -> Optional[SimpleSparkPredictionCache]", nullptr,
                                   [](Call& c) { return py::object(c[0].attr("_prediction_cache")); }};

}  // namespace

void exec_simple_spark_dataset(zrt::Tree& tree, py::module_& m) {
  zrt::from_import(m, "typing", {"List", "Optional", "Sequence", "Tuple", "Union"});
  // These base classes must be importable before the generic subscripts below are built.
  zrt::from_import(m, "zolm.datasets", {"AbstractDataset", "DatasetSegment", "PredictionCache", "SimpleDataset"});
  zrt::from_import(m, "pyspark.sql.dataframe", {"DataFrame"});
  zrt::from_import(m, tree.load("utils"), {"hash_df"});
  // Loaded through the package tree, so this module's bindings depend on base_spark_dataset having
  // been executed first.
  zrt::from_import(m, tree.load("datasets.base_spark_dataset"), {"BaseSparkDatasetMixin"});

  // The same two-type tuple parametrises both generic bases, as PredictionCache[DataFrame,
  // DataFrame] and SimpleDataset[DataFrame, DataFrame].
  py::tuple frames = py::make_tuple(m.attr("DataFrame"), m.attr("DataFrame"));

  zrt::ClassBuilder cache(m, "SimpleSparkPredictionCache", nullptr);
  cache.method(kCacheInit)
      .method(kGetData)
      .method(kGetTarget)
      .method(kGetProtected)
      .method(kGetPredicted)
      .method(kSetCache);
  // The cache class is bound before SimpleSparkDataset is built; cache_predictions finds it by
  // global name at call time.
  m.attr("SimpleSparkPredictionCache") = cache.build(py::make_tuple(m.attr("PredictionCache")[frames]));

  zrt::ClassBuilder dataset(m, "SimpleSparkDataset", kDatasetDoc);
  dataset.method(kInit)
      .method(kCompareFeature)
      .method(kFilter)
      .method(kCachePredictions)
      .method(kGetPredictionsCache);
  // The mixin comes first among the bases, so its attributes and methods are found before those of
  // SimpleDataset.
  m.attr("SimpleSparkDataset") =
      dataset.build(py::make_tuple(m.attr("BaseSparkDatasetMixin"), m.attr("SimpleDataset")[frames]));
}

}  // namespace zspark
