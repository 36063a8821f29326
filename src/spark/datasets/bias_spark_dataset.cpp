// spark.datasets.bias_spark_dataset: BiasSparkDataset, the dataset that
// carries one protected attribute for bias measurement, and its prediction
// cache. Checksums, filtered splits, feature comparison and prediction
// caching share their steps with SimpleSparkDataset (see modules.hpp).
//
// Module surface, in binding order:
//   lru_cache                                  from functools
//   Any, List, Optional, Sequence, Tuple, Union   from typing
//   AbstractDataset, BiasDataset, DatasetSegment, PredictionCache
//                                              from zolm.datasets
//   DataFrame                                  from pyspark.sql.dataframe
//   hash_df                                    from ..utils
//   BaseSparkDatasetMixin                      from .base_spark_dataset
//   BiasSparkPredictionCache                   class (PredictionCache[DataFrame, DataFrame])
//   BiasSparkDataset                           class (BaseSparkDatasetMixin,
//                                                     BiasDataset[DataFrame, DataFrame])
//
// BiasSparkPredictionCache members (no docstrings); memo = wrapped in its
// own functools.lru_cache(maxsize=128) table, which set_cache clears when it
// refreshes a cache:
//
// | member        | kind   | parameters after self                                   | result                          |
// |---------------|--------|---------------------------------------------------------|---------------------------------|
// | __init__      | method | df: DataFrame, target_label: str, protected_label: str, |                                 |
// |               |        | predicted_label: str                                    |                                 |
// | get_data      | memo   | condition: str = ''                                     | DataFrame                       |
// | get_target    | method | condition: str = ''                                     | Union[DataFrame, str]           |
// | get_protected | method | condition: str = ''                                     | Optional[Union[DataFrame, str]] |
// | get_predicted | method | condition: str = ''                                     | Union[DataFrame, str]           |
// | set_cache     | method | as __init__                                             |                                 |
//
// BiasSparkDataset members (docstring on the class only); prop = read-only
// property:
//
// | member                                  | kind   | parameters after self                                   | result                             |
// |-----------------------------------------|--------|---------------------------------------------------------|------------------------------------|
// | __init__                                | method | training_data, validation_data, testing_data:           |                                    |
// |                                         |        |   Optional[DataFrame] = None,                           |                                    |
// |                                         |        | feature_names, categorical_features,                    |                                    |
// |                                         |        |   continuous_features, date_features, id_features:      |                                    |
// |                                         |        |   Optional[Sequence[str]] = None,                       |                                    |
// |                                         |        | history: Optional[List[Tuple[str, str, dict]]] = None,  |                                    |
// |                                         |        | target_name, protected_name, prediction_name, name:     |                                    |
// |                                         |        |   Optional[str] = None,                                 |                                    |
// |                                         |        | target_categorical: bool = True,                        |                                    |
// |                                         |        | retain_protected_feature: bool = False,                 |                                    |
// |                                         |        | is_algorithmic: bool = False                            |                                    |
// | protected_name                          | prop   |                                                         | str                                |
// | protected_training, protected_validation,| prop  |                                                         | DataFrame                          |
// |   protected_testing, protected          |        |                                                         |                                    |
// | get_restricted_features                 | method |                                                         | Tuple[str, ...]                    |
// | compare_feature                         | method | other_dataset: AbstractDataset[DataFrame, DataFrame],   |                                    |
// |                                         |        | afeature: str                                           |                                    |
// | get_metric_calculation_params           | method | condition: str = ''                                     | Tuple                              |
// | get_protected_metric_calculation_params | method | condition: str = ''                                     | Any                                |
// | filter                                  | method | condition: str,                                         | 'BiasSparkDataset'                 |
// |                                         |        | dataset_segment: DatasetSegment = DatasetSegment.ALL    |                                    |
// | get_segment_data                        | method | name: str,                                              |                                    |
// |                                         |        | dataset_segment: DatasetSegment = DatasetSegment.ALL,   |                                    |
// |                                         |        | mask: str = ''                                          |                                    |
// | cache_predictions                       | method | predictions: DataFrame, prediction_name: str,           | None                               |
// |                                         |        | condition: str                                          |                                    |
// | get_predictions_cache                   | method |                                                         | Optional[BiasSparkPredictionCache] |
#include "../modules.hpp"
#include "../../runtime/pyops.hpp"

namespace zspark {

namespace {

using zrt::contains;
using zrt::truthy;

using zrt::is_empty_text;

const char* const kFrames[3] = {"_training_data", "_validation_data", "_testing_data"};

// ---------------------------------------------------------------------------
// BiasSparkPredictionCache
// ---------------------------------------------------------------------------

py::object cache_init(Call& c) {
  // Construction goes through set_cache, so it shares one path with a refresh. It is looked up as
  // an attribute on self, so a subclass override of set_cache is what runs. A new instance has no
  // `_cache` yet, so this first call never clears the memo.
  c[0].attr("set_cache")(c[1], c[2], c[3], c[4]);
  return py::none();
}

// A refresh makes every get_data result memoised before it unavailable: the
// memo table, shared by all caches, is cleared (results are recomputed from
// the frames held, so only the memo's savings are lost).
py::object set_cache(Call& c) {
  py::handle self = c[0];
  // This must be read before `_cache` is assigned below. If it were read afterwards, the first
  // call from __init__ would also count as a refresh and would clear the shared memo.
  bool refresh = zrt::has_attr(self, "_cache");
  // In pyspark, DataFrame.cache() marks the frame for persistence and returns that frame. The
  // stored frame is therefore the persisted one, not a copy.
  py::object frame = c[1].attr("cache")();
  // The get_data wrapper is taken from the defining class's own dict, so the wrapper that gets
  // cleared is the one that holds the table. Clearing happens before the new frame is stored, so
  // no memo entry can be computed against the new frame and then lost.
  if (refresh) c.defining_class().attr("__dict__")["get_data"].attr("cache_clear")();
  self.attr("_cache") = frame;
  // The three labels are stored as given and handed back unchanged by get_target, get_protected
  // and get_predicted.
  self.attr("_target_label") = c[2];
  self.attr("_protected_label") = c[3];
  self.attr("_predicted_label") = c[4];
  return py::none();
}

// The signature text fixes the argument order that cache_init passes through to set_cache as c[1]
// to c[4].
const Decl kCacheInit = {"__init__",
                         "(self, df: DataFrame, target_label: str, protected_label: str, predicted_label: str)",
                         nullptr, cache_init};
// lru_cache keys each entry on (self, condition), so instances must be hashable. A repeat call
// with the same condition on the same cache returns the memoised object until set_cache clears the
// table or the entry is evicted.
const Decl kGetData = {"get_data", "(self, condition: str = '') -> DataFrame", nullptr,
                       [](Call& c) { return cached_data(c[0], c[1]); }};
// The condition is accepted and ignored. The result is always the stored target label string,
// never a frame.
const Decl kGetTarget = {"get_target", "(self, condition: str = '') -> Union[DataFrame, str]", nullptr,
                         [](Call& c) { return py::object(c[0].attr("_target_label")); }};
// The condition is ignored here as well. The value is whatever protected label set_cache last
// stored.
const Decl kGetProtected = {"get_protected", "(self, condition: str = '') -> Optional[Union[DataFrame, str]]", nullptr,
                            [](Call& c) { return py::object(c[0].attr("_protected_label")); }};
// This returns the predicted label given to set_cache. When a dataset builds the cache, that is
// the prediction_name passed to cache_predictions.
const Decl kGetPredicted = {"get_predicted", "(self, condition: str = '') -> Union[DataFrame, str]", nullptr,
                            [](Call& c) { return py::object(c[0].attr("_predicted_label")); }};
// The signature is identical to __init__, so a caller can refresh an existing cache in place with
// the same arguments.
const Decl kSetCache = {"set_cache",
                        "(self, df: DataFrame, target_label: str, protected_label: str, predicted_label: str)",
                        nullptr, set_cache};

// ---------------------------------------------------------------------------
// BiasSparkDataset: construction, the protected column, restricted features
// ---------------------------------------------------------------------------

enum Arg {
  // Each enumerator is a position in Call and must follow the parameter order of kInit's signature
  // text. If a parameter is reordered in one place, it must be reordered in the other.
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
  aProtectedName,
  aPredictionName,
  aName,
  aTargetCategorical,
  aRetainProtected,
  aIsAlgorithmic,
};

py::object init(Call& c) {
  py::handle self = c[aSelf];
  // The mixin takes its own argument order: id features come before date features. The protected
  // name, retain flag and is_algorithmic are not part of it. This call must come first, because
  // the checks below read the split attributes it sets.
  init_mixin(c, self,
             {c[aTraining], c[aValidation], c[aTesting], c[aFeatureNames], c[aCategorical], c[aContinuous], c[aId],
              c[aDate], c[aHistory], c[aTargetName], c[aPredictionName], c[aTargetCategorical], c[aName]});

  const py::object& protected_name = c[aProtectedName];
  // A missing protected name fails before any frame is inspected. An empty string is not None, so
  // it passes this check and falls through to the column checks.
  if (protected_name.is_none()) zrt::raise(PyExc_ValueError, "Protected name not provided");
  static const char* const kMissing[3] = {"Protected name not present in training data.",
                                          "Protected name not present in validation data.",
                                          "Protected name not present in testing data."};
  // The frames are checked in training, validation, testing order, and the first frame lacking the
  // column raises its own message. Because kFrames and kMissing share indexes, a message always
  // names the frame that failed.
  for (int i = 0; i < 3; ++i)
    if (!contains(self.attr(kFrames[i]).attr("columns"), protected_name)) zrt::raise(PyExc_ValueError, kMissing[i]);
  // This is stored before the next step because that step reads the protected_name property, which
  // returns `_protected_name`.
  self.attr("_protected_name") = protected_name;

  // Unless the feature is retained, the protected column is dropped from the non-id, non-date
  // features. get_metric_calculation_params then adds it back only once, after the target.
  if (!truthy(c[aRetainProtected])) self.attr("_non_id_date_features").attr("remove")(self.attr("protected_name"));

  // Checksums are written only after the protected name is set and the feature list narrowed.
  // is_algorithmic is passed straight through.
  write_checksums(c, self, c[aIsAlgorithmic]);
  self.attr("_retain_protected_feature") = c[aRetainProtected];
  // The dataset starts with no prediction cache. get_predictions_cache returns None until
  // cache_predictions stores one.
  self.attr("_prediction_cache") = py::none();
  return py::none();
}

// `frame` projected on the protected column.
py::object protected_column(Call& c, const char* frame) {
  // Each call builds a new one-column projection of the named frame; nothing is kept between
  // calls. The `_all_data` attribute is read the same way for the `protected` property.
  py::object data = c[0].attr(frame);
  return data.attr("select")(column(c[0].attr("protected_name")));
}

py::object get_restricted_features(Call& c) {
  py::handle self = c[0];
  bool retained = truthy(self.attr("_retain_protected_feature"));
  // The parent's answer is taken even when it is returned unchanged, so the parent's restrictions
  // always apply.
  py::object restricted = zrt::super_of(c, self).attr("get_restricted_features")();
  if (retained) return restricted;
  // The parent result is converted to a tuple first, so concatenation works whatever sequence the
  // parent returns. For example, a parent result of ('id',) with protected name 'sex' becomes
  // ('id', 'sex').
  return py::tuple(restricted) + py::make_tuple(self.attr("protected_name"));
}

// ---------------------------------------------------------------------------
// Comparison, metric parameters, derived datasets, segment data
// ---------------------------------------------------------------------------

py::object compare_feature(Call& c) {
  py::handle self = c[0], other = c[1];
  const py::object& afeature = c[2];
  // If the sample counts differ, the answer is False before any column is read.
  if (sample_counts_differ(self, other)) return py::bool_(false);
  if (afeature.equal(self.attr("protected_name"))) {
    // Only another BiasDataset has a protected column to compare, so any other dataset type
    // compares False on this feature.
    if (!py::isinstance(other, zrt::global(c, "BiasDataset"))) return py::bool_(false);
    py::object except_all = self.attr("protected").attr("exceptAll");
    // exceptAll is a multiset difference, so duplicates count. If self has [a, a, b] and other has
    // [a, b, b], one a is left over and the answer is False. An empty difference means every
    // protected row of self, duplicates included, appears in other.
    return no_rows(except_all(other.attr("protected")));
  }
  // Any feature other than the protected one is compared through the shared column comparison.
  return same_column(self, other, afeature);
}

// The validation rows meeting the condition, narrowed to the non-id, non-date
// features, the target, the protected column and the prediction column, each
// column once (a retained protected feature keeps its place among the
// features).
py::object get_metric_calculation_params(Call& c) {
  py::handle self = c[0];
  const py::object& condition = c[1];
  py::list calculation_features;
  // This keeps first occurrences only. Features ['age', 'sex'] with 'sex' retained, target 'y',
  // protected 'sex' and prediction 'p' give ['age', 'sex', 'y', 'p'].
  auto add = [&](py::handle name) {
    if (!contains(calculation_features, name)) calculation_features.append(name);
  };
  // The loop runs over a fresh list, so the dataset's own feature list is read but never mutated
  // here.
  for (py::handle name : zrt::new_list(self.attr("_non_id_date_features"))) add(name);
  add(self.attr("target_name"));
  add(self.attr("protected_name"));
  // The prediction column is selected only when the dataset reports predictions. The prediction
  // name is still returned in the tuple either way.
  if (truthy(self.attr("has_predictions"))) add(self.attr("prediction_name"));

  py::object rows = self.attr("_validation_data");
  // The condition is a Spark filter expression. Empty text means all validation rows are used,
  // unfiltered.
  if (!is_empty_text(condition)) rows = rows.attr("filter")(condition);
  py::object frame = select_columns(rows, calculation_features);
  py::list protected_names;
  py::object prediction_name = self.attr("prediction_name"), target_name = self.attr("target_name");
  // The protected name is wrapped in a one-element list, while the prediction and target names go
  // back as bare values.
  protected_names.append(self.attr("protected_name"));
  // The order is frame, prediction name, target name, list of protected names. Callers unpack it
  // by position.
  return py::make_tuple(frame, prediction_name, target_name, protected_names);
}

// The new dataset is built under the class name BiasSparkDataset, so a filtered split keeps its
// protected column and settings.
py::object filter(Call& c) { return derived_dataset(c, c[0], c[1], c[2], "BiasSparkDataset", true); }

// The protected column of a segment, answered here (not memoised); every
// other name goes to the mixin's memoised get_segment_data.
py::object get_segment_data(Call& c) {
  py::handle self = c[0];
  const py::object &name = c[1], &segment = c[2], &mask = c[3];
  py::object protected_name = self.attr("protected_name");
  // Keywords are passed by name, so the parent's own parameter order does not matter.
  if (name.not_equal(protected_name))
    return zrt::super_of(c, self)
        .attr("get_segment_data")(py::arg("name") = name, py::arg("dataset_segment") = segment,
                                  py::arg("mask") = mask);
  // The segment record maps a DatasetSegment to two attribute names: the frame and its
  // protected-column property.
  const Segment& chosen = segment_of(c, segment);
  // With no mask, the segment's protected property answers directly, for example
  // protected_validation.
  if (is_empty_text(mask)) return self.attr(chosen.protected_view);
  // The mask is applied to the whole frame before projecting. It may therefore refer to any column
  // of the segment, not only the protected one.
  return self.attr(chosen.frame).attr("filter")(mask).attr("select")(column(protected_name));
}

py::object cache_predictions(Call& c) {
  py::handle self = c[0];
  // The predictions are prepared together with the condition, here the fourth argument. The
  // prediction name, the third argument, is not used until the cache is built.
  py::object frame = predictions_to_cache(c[1], c[3]);
  // The tuple follows BiasSparkPredictionCache's argument order: frame, target label, protected
  // label, predicted label. The dataset supplies its own target and protected names, and the
  // caller supplies only the prediction name.
  keep_predictions(self, zrt::global(c, "BiasSparkPredictionCache"),
                   py::make_tuple(frame, self.attr("target_name"), self.attr("protected_name"), c[2]));
  return py::none();
}

// ---------------------------------------------------------------------------
// Declarations
// ---------------------------------------------------------------------------

const char* const kDatasetDoc = "\n    Implementation of the BiasDataset class using spark dataframes\n    ";

// The parameter order in this text is the order that enum Arg indexes. The defaults here are what
// init sees when an argument is omitted.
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
                    "protected_name: Optional[str] = None, "
                    "prediction_name: Optional[str] = None, "
                    "name: Optional[str] = None, "
                    "target_categorical: bool = True, "
                    "retain_protected_feature: bool = False, "
                    "is_algorithmic: bool = False)",
                    nullptr, init};
// This property and the four below are read-only properties. Only protected_name returns stored
// state; the others project a frame on each access.
const Decl kProtectedName = {"protected_name", "(self) -> str", nullptr,
                             [](Call& c) { return py::object(c[0].attr("_protected_name")); }};
const Decl kProtectedTraining = {"protected_training", "(self) -> DataFrame", nullptr,
                                 [](Call& c) { return protected_column(c, "_training_data"); }};
const Decl kProtectedValidation = {"protected_validation", "(self) -> DataFrame", nullptr,
                                   [](Call& c) { return protected_column(c, "_validation_data"); }};
const Decl kProtectedTesting = {"protected_testing", "(self) -> DataFrame", nullptr,
                                [](Call& c) { return protected_column(c, "_testing_data"); }};
// Unlike the three split properties, this one projects `_all_data`.
const Decl kProtected = {"protected", "(self) -> DataFrame", nullptr,
                         [](Call& c) { return protected_column(c, "_all_data"); }};
const Decl kGetRestrictedFeatures = {"get_restricted_features", "(self) -> Tuple[str, ...]", nullptr,
                                     get_restricted_features};
const Decl kCompareFeature = {"compare_feature",
                              "(self, other_dataset: AbstractDataset[DataFrame, DataFrame], afeature: str)", nullptr,
                              compare_feature};
const Decl kGetMetricCalculationParams = {"get_metric_calculation_params", "(self, condition: str = '') -> Tuple",
                                          nullptr, get_metric_calculation_params};
// The condition is ignored, and only the protected column name is returned.
const Decl kGetProtectedMetricCalculationParams = {
    "get_protected_metric_calculation_params", "(self, condition: str = '') -> Any", nullptr,
    [](Call& c) { return py::object(c[0].attr("protected_name")); }};
const Decl kFilter = {"filter",
                      "(self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL) "
                      "-> 'BiasSparkDataset'",
                      nullptr, filter};
const Decl kGetSegmentData = {"get_segment_data",
                              "(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, "
                              "mask: str = '')",
                              nullptr, get_segment_data};
const Decl kCachePredictions = {"cache_predictions",
                                "(self, predictions: DataFrame, prediction_name: str, condition: str) -> None",
                                nullptr, cache_predictions};
// This returns the last cache stored by cache_predictions, or None if none has been stored.
const Decl kGetPredictionsCache = {"get_predictions_cache", "(self) -> Optional[BiasSparkPredictionCache]", nullptr,
                                   [](Call& c) { return py::object(c[0].attr("_prediction_cache")); }};

}  // namespace

void exec_bias_spark_dataset(zrt::Tree& tree, py::module_& m) {
  // These imports bind names in the module before the classes are built. The zrt::global lookups
  // made at call time, such as BiasDataset and BiasSparkPredictionCache, resolve through these
  // bindings.
  zrt::from_import(m, "functools", {"lru_cache"});
  zrt::from_import(m, "typing", {"Any", "List", "Optional", "Sequence", "Tuple", "Union"});
  zrt::from_import(m, "zolm.datasets", {"AbstractDataset", "BiasDataset", "DatasetSegment", "PredictionCache"});
  zrt::from_import(m, "pyspark.sql.dataframe", {"DataFrame"});
  zrt::from_import(m, tree.load("utils"), {"hash_df"});
  zrt::from_import(m, tree.load("datasets.base_spark_dataset"), {"BaseSparkDatasetMixin"});

  // The same pair subscripts both generic bases, PredictionCache and BiasDataset.
  py::tuple frames = py::make_tuple(m.attr("DataFrame"), m.attr("DataFrame"));

  zrt::ClassBuilder cache(m, "BiasSparkPredictionCache", nullptr);
  // lru_cache is applied once, at class build time, so a single table of at most 128 entries
  // serves every instance, and the least recently used entry is evicted first. Entries hold
  // references to their instances until they are evicted or cleared.
  cache.method(kCacheInit)
      .method(kGetData, {m.attr("lru_cache")(py::arg("maxsize") = 128)})
      .method(kGetTarget)
      .method(kGetProtected)
      .method(kGetPredicted)
      .method(kSetCache);
  // The class is bound into the module before the dataset class is built. cache_predictions finds
  // it by name at call time.
  m.attr("BiasSparkPredictionCache") = cache.build(py::make_tuple(m.attr("PredictionCache")[frames]));

  zrt::ClassBuilder dataset(m, "BiasSparkDataset", kDatasetDoc);
  dataset.method(kInit)
      .property(kProtectedName)
      .property(kProtectedTraining)
      .property(kProtectedValidation)
      .property(kProtectedTesting)
      .property(kProtected)
      .method(kGetRestrictedFeatures)
      .method(kCompareFeature)
      .method(kGetMetricCalculationParams)
      .method(kGetProtectedMetricCalculationParams)
      .method(kFilter)
      .method(kGetSegmentData)
      .method(kCachePredictions)
      .method(kGetPredictionsCache);
  // The mixin comes before BiasDataset, so its methods take precedence. The super calls in
  // get_restricted_features and get_segment_data continue along that order.
  m.attr("BiasSparkDataset") =
      dataset.build(py::make_tuple(m.attr("BaseSparkDatasetMixin"), m.attr("BiasDataset")[frames]));
}

}  // namespace zspark
