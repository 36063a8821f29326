// spark.datasets.builders.bias_dataset_builder: BiasSparkDatasetBuilder, the
// builder of BiasSparkDataset: the simple builder with a protected column,
// its own constructors from DataFrames, entry points and bias parameters.
//
// Module surface, in binding order:
//   List, Optional, Tuple          from typing
//   BiasParams                     from zolm.biasparams
//   Events, handle_event           from zolm.db.events
//   use_config_for_missing_args, use_config_section_for_missing_args
//                                  from zolm.config
//   SparkDataFrame                 from pyspark.sql (DataFrame)
//   BiasSparkDataset               from .. (the package spark.datasets)
//   DatasetError, SimpleSparkDatasetBuilder   from .simple_dataset_builder
//   BiasSparkDatasetBuilder        class (SimpleSparkDatasetBuilder), no docstring
//
// BiasSparkDatasetBuilder members, in namespace order (no docstrings).
// `Builder` is the return annotation 'BiasSparkDatasetBuilder' (text); a
// parameter without a type has no annotation.
//
// | member                       | kind          | parameters after self / cls                                   | result           |
// |------------------------------|---------------|---------------------------------------------------------------|------------------|
// | reset                        | method        |                                                               |                  |
// | build                        | method        |                                                               |                  |
// | add_protected_name           | method        | protected_name: str                                           | Builder          |
// | set_retain_protected_feature | method        | retain_protected_feature: bool                                | Builder          |
// | from_spark_dataframe         | classmethod   | spark_df: SparkDataFrame,                                     | Builder          |
// |                              |               | splits: Tuple[float, float, float] = (0.6, 0.2, 0.2),         |                  |
// |                              |               | target_feature, predicted_feature: Optional[str] = None,      |                  |
// |                              |               | cat_features, cont_features, id_features, date_features:      |                  |
// |                              |               |   Optional[List[str]] = None,                                 |                  |
// |                              |               | dataset_name: Optional[str] = None, convert_date_cols=False,  |                  |
// |                              |               | datetime_format: str = '', random_seed: int = 2,              |                  |
// |                              |               | protected_feature: Optional[str] = None,                      |                  |
// |                              |               | retain_protected_feature: bool = False                        |                  |
// | from_split_spark_dataframes  | classmethod   | training, validation, testing:                                | Builder          |
// |                              |               |   Optional[SparkDataFrame] = None,                            |                  |
// |                              |               | target_feature, predicted_feature: Optional[str] = None,      |                  |
// |                              |               | cat_features, cont_features, id_features, date_features:      |                  |
// |                              |               |   Optional[List[str]] = None, convert_date_cols=False,        |                  |
// |                              |               | datetime_format: str = '', dataset_name: Optional[str] = None,|                  |
// |                              |               | protected_feature: Optional[str] = None,                      |                  |
// |                              |               | retain_protected_feature: bool = False                        |                  |
// | dataset                      | classmethod   | features: SparkDataFrame, label, prediction:                  | BiasSparkDataset |
// |                              | over use_     |   Optional[str] = None, cat_col, cont_col:                    |                  |
// |                              | config_for_   |   Optional[List[str]] = None,                                 |                  |
// |                              | missing_args  | train_valid_test_splits=(0.8, 0.2, 0.0), id_col, date_col:    |                  |
// |                              |               |   Optional[List[str]] = None,                                 |                  |
// |                              |               | bias_params: Optional[BiasParams] = None,                     |                  |
// |                              |               | convert_date_cols: bool = False, datetime_format: str = '',   |                  |
// |                              |               | remove_protected_from_features: bool = True, random_seed=2,   |                  |
// |                              |               | name=None, register_creation: bool = True                     |                  |
// | datasets                     | classmethod   | training_features, validation_features, testing_features:     | BiasSparkDataset |
// |                              | over use_     |   Optional[SparkDataFrame] = None, label, prediction:         |                  |
// |                              | config_       |   Optional[str] = None, cat_col, cont_col:                    |                  |
// |                              | section_for_  |   Optional[List[str]] = None,                                 |                  |
// |                              | missing_args( | bias_params: Optional[BiasParams] = None,                     |                  |
// |                              | section_name= | remove_protected_from_features: bool = True, id_col, date_col:|                  |
// |                              | 'dataset')    |   Optional[List[str]] = None, convert_date_cols=False,        |                  |
// |                              |               | datetime_format: str = '', name: Optional[str] = None,        |                  |
// |                              |               | register_creation: bool = True                                |                  |
// | bias_params                  | as datasets   | bias_params: Optional[BiasParams] = None, protected=None,     |                  |
// |                              | (own factory  | privileged=None, unprivileged=None,                           |                  |
// |                              | call)         | positive_outcome_label=None, negative_outcome_label=None      |                  |
#include "../../modules.hpp"
#include "../../../runtime/pyops.hpp"

namespace zspark {

namespace {

using zrt::contains;
using zrt::message;
using zrt::truthy;

// ---------------------------------------------------------------------------
// State, setters and build
// ---------------------------------------------------------------------------

py::object reset(Call& c) {
  // The parent's reset runs first, then the two bias fields return to their defaults: no protected
  // name, and not retained.
  py::handle self = c[0];
  zrt::super_of(c, self).attr("reset")();
  self.attr("protected_name") = py::none();
  self.attr("retain_protected_feature") = py::bool_(false);
  // Returning self lets reset be chained like the setters.
  return py::reinterpret_borrow<py::object>(self);
}

// The dataset is built under the class name BiasSparkDataset. The true flag is also passed by
// SparkDataset's filter for its derived datasets.
py::object build(Call& c) { return build_dataset(c, c[0], "BiasSparkDataset", true); }

// ---------------------------------------------------------------------------
// Construction from DataFrames
// ---------------------------------------------------------------------------

const char* const kNoProtected = "No protected feature specified. You might want to use a SimpleDataset.";

// A copy of the caller's categorical list without the protected column,
// unless that column is to be retained; None when no list was given.
py::object categorical_without_protected(const py::object& cat_features, const py::object& protected_feature,
                                         const py::object& retain) {
  // A missing list stays None, so the simple constructor receives exactly what the caller omitted.
  if (cat_features.is_none()) return py::none();
  // The list is copied so the caller's list is never changed by the removal below.
  py::object copy = cat_features.attr("copy")();
  // The protected column is removed only when it is not retained and is present. list.remove drops
  // the first occurrence only. For example, ['sex', 'race'] with protected 'sex' and retain False
  // gives ['race']; with retain True it gives an unchanged copy.
  if (!truthy(retain) && contains(copy, protected_feature)) copy.attr("remove")(protected_feature);
  return copy;
}

// What the bias constructors add to the builder the simple one configured.
py::object with_bias_settings(const Call& c, py::object builder, const py::object& predicted_feature,
                              const py::object& protected_feature, const py::object& retain) {
  // The prediction name is added only when given. Each setter's return value replaces builder, so
  // the chain continues on what the setter returns.
  if (!predicted_feature.is_none()) builder = builder.attr("add_prediction_name")(predicted_feature);
  // The simple constructor was called with cls. Anything that is not a BiasSparkDatasetBuilder
  // cannot take the protected settings and raises a plain Exception.
  if (!py::isinstance(builder, zrt::global(c, "BiasSparkDatasetBuilder")))
    zrt::raise(PyExc_Exception, "Problem with the builder");
  // The protected name and the retain flag are always set last, after the simple configuration.
  return builder.attr("add_protected_name")(protected_feature).attr("set_retain_protected_feature")(retain);
}

py::object from_spark_dataframe(Call& c) {
  // The indexes follow kFromSparkDataframe's signature: c[2] splits, c[5] to c[8] the feature
  // lists, c[9] name, c[10] convert, c[11] format, c[12] seed, c[13] protected, c[14] retain.
  const py::object &cls = c[0], &spark_df = c[1], &target_feature = c[3], &predicted_feature = c[4];
  const py::object &protected_feature = c[13], &retain = c[14];

  py::object columns = spark_df.attr("columns");
  // The last argument is true exactly when target_feature is falsy, meaning None or empty.
  py::object target = target_column(c, columns, target_feature, !truthy(target_feature));
  // The prediction is checked against the resolved target before the protected checks. A clash
  // between prediction and target therefore reports first.
  refuse_prediction_as_target(c, predicted_feature, target);
  // Without a protected feature a BiasSparkDataset cannot be built, so this raises DatasetError
  // instead of falling back to the simple builder.
  if (protected_feature.is_none()) raise_dataset_error(c, kNoProtected);
  // The column is checked on the whole frame before any split, so one check covers all three
  // splits.
  if (!contains(columns, protected_feature))
    raise_dataset_error(c, message("Protected feature ", protected_feature, " not present in dataframe."));

  // Passing cls to the super call makes the simple constructor create an instance of this builder.
  // The resolved target is passed, while the prediction and protected settings are held back and
  // applied afterwards.
  py::object builder = zrt::super_of(c, cls)
                           .attr("from_spark_dataframe")(
                               py::arg("spark_df") = spark_df, py::arg("splits") = c[2],
                               py::arg("target_feature") = target,
                               py::arg("cat_features") = categorical_without_protected(c[5], protected_feature, retain),
                               py::arg("cont_features") = c[6], py::arg("id_features") = c[7],
                               py::arg("date_features") = c[8], py::arg("dataset_name") = c[9],
                               py::arg("convert_date_cols") = c[10], py::arg("datetime_format") = c[11],
                               py::arg("random_seed") = c[12]);
  return with_bias_settings(c, builder, predicted_feature, protected_feature, retain);
}

py::object from_split_spark_dataframes(Call& c) {
  // The indexes follow kFromSplitSparkDataframes: c[1] to c[3] frames, c[4] target, c[6] to c[9]
  // feature lists, c[10] convert, c[11] format, c[12] name, c[13] protected, c[14] retain.
  const py::object &cls = c[0], &predicted_feature = c[5], &protected_feature = c[13], &retain = c[14];
  static const char* const kWhere[3] = {" not present in training dataframe.", " not present in validation dataframe.",
                                        " not present in testing dataframe."};
  if (protected_feature.is_none()) raise_dataset_error(c, kNoProtected);
  // Frames given as None are skipped. Every frame that is present must hold the protected column,
  // and the first one lacking it names its split in the error.
  for (int i = 0; i < 3; ++i) {
    const py::object& frame = c[1 + i];
    if (!frame.is_none() && !contains(frame.attr("columns"), protected_feature))
      raise_dataset_error(c, message("Protected feature ", protected_feature, kWhere[i]));
  }

  // Here the target is passed as given, and the simple constructor resolves it.
  py::object builder = zrt::super_of(c, cls)
                           .attr("from_split_spark_dataframes")(
                               py::arg("training") = c[1], py::arg("validation") = c[2], py::arg("testing") = c[3],
                               py::arg("target_feature") = c[4],
                               py::arg("cat_features") = categorical_without_protected(c[6], protected_feature, retain),
                               py::arg("cont_features") = c[7], py::arg("id_features") = c[8],
                               py::arg("date_features") = c[9], py::arg("dataset_name") = c[12],
                               py::arg("convert_date_cols") = c[10], py::arg("datetime_format") = c[11]);
  // The target is settled by the simple constructor, which saw no prediction.
  refuse_prediction_as_target(c, predicted_feature, builder.attr("target_name"));
  // The same finishing step as the unsplit constructor. It runs after the target check above, so a
  // clash is reported before any bias setting is applied.
  return with_bias_settings(c, builder, predicted_feature, protected_feature, retain);
}

// ---------------------------------------------------------------------------
// Entry points and bias parameters
// ---------------------------------------------------------------------------

py::object protected_of(const py::object& bias_params) {
  // Without bias parameters the protected feature is None, and the constructors then raise
  // kNoProtected.
  if (bias_params.is_none()) return py::none();
  return bias_params.attr("protected");
}

// The indexes follow kDataset: c[1] frame, c[4] and c[5] categorical and continuous, c[6] splits,
// c[7] and c[8] id and date, c[10] convert, c[11] format, c[12] remove flag, c[13] seed, c[14]
// name, c[15] register_creation.
py::object dataset(Call& c) {
  const py::object &label = c[2], &prediction = c[3], &bias_params = c[9];
  // This first check uses the label as given. from_spark_dataframe checks again against the
  // resolved target.
  refuse_prediction_as_target(c, prediction, label);
  py::object protected_feature = protected_of(bias_params);
  // remove_protected_from_features is the inverse of retain. The default True gives retain False,
  // so the column is taken out of the features.
  py::bool_ retain(!truthy(c[12]));
  // The call goes through the module's class, not cls, so a subclass calling this entry point
  // still gets this builder's constructor.
  py::object builder = zrt::global(c, "BiasSparkDatasetBuilder")
                           .attr("from_spark_dataframe")(
                               py::arg("spark_df") = c[1], py::arg("splits") = c[6], py::arg("target_feature") = label,
                               py::arg("predicted_feature") = prediction, py::arg("cat_features") = c[4],
                               py::arg("cont_features") = c[5], py::arg("id_features") = c[7],
                               py::arg("date_features") = c[8], py::arg("random_seed") = c[13],
                               py::arg("protected_feature") = protected_feature,
                               py::arg("retain_protected_feature") = retain, py::arg("convert_date_cols") = c[10],
                               py::arg("datetime_format") = c[11], py::arg("dataset_name") = c[14]);
  // The register_creation flag goes with the builder to the final step, which builds the dataset.
  return build_and_report(c, builder, c[15]);
}

// The indexes follow kDatasets: c[1] to c[3] frames, c[6] and c[7] categorical and continuous,
// c[9] remove flag, c[10] and c[11] id and date, c[12] convert, c[13] format, c[14] name, c[15]
// register_creation.
py::object datasets(Call& c) {
  const py::object &label = c[4], &prediction = c[5], &bias_params = c[8];
  refuse_prediction_as_target(c, prediction, label);
  py::object protected_feature = protected_of(bias_params);
  // As in dataset, retain is the negation of remove_protected_from_features.
  py::bool_ retain(!truthy(c[9]));
  // No random seed is passed, because the splits already arrive as separate frames.
  py::object builder = zrt::global(c, "BiasSparkDatasetBuilder")
                           .attr("from_split_spark_dataframes")(
                               py::arg("training") = c[1], py::arg("validation") = c[2], py::arg("testing") = c[3],
                               py::arg("target_feature") = label, py::arg("predicted_feature") = prediction,
                               py::arg("cat_features") = c[6], py::arg("cont_features") = c[7],
                               py::arg("id_features") = c[10], py::arg("date_features") = c[11],
                               py::arg("protected_feature") = protected_feature,
                               py::arg("retain_protected_feature") = retain, py::arg("convert_date_cols") = c[12],
                               py::arg("datetime_format") = c[13], py::arg("dataset_name") = c[14]);
  return build_and_report(c, builder, c[15]);
}

py::object bias_params(Call& c) {
  // A BiasParams object that is given is returned as is, and the five separate arguments are
  // ignored.
  if (!c[1].is_none()) return c[1];
  // Otherwise a new BiasParams is made from the separate arguments, passed by keyword. Omitted
  // ones stay None.
  return zrt::global(c, "BiasParams")(py::arg("protected") = c[2], py::arg("privileged") = c[3],
                                      py::arg("unprivileged") = c[4], py::arg("positive_outcome_label") = c[5],
                                      py::arg("negative_outcome_label") = c[6]);
}

// ---------------------------------------------------------------------------
// Declarations
// ---------------------------------------------------------------------------

#define BUILDER "'BiasSparkDatasetBuilder'"

// reset and build take no arguments beyond self.
const Decl kReset = {"reset", "(self)", nullptr, reset};
const Decl kBuild = {"build", "(self)", nullptr, build};
// This setter and the next store their argument under the same attribute names that reset restores
// to defaults.
const Decl kAddProtectedName = {"add_protected_name", "(self, protected_name: str) -> " BUILDER, nullptr,
                                [](Call& c) { return store(c, "protected_name"); }};
const Decl kSetRetain = {"set_retain_protected_feature", "(self, retain_protected_feature: bool) -> " BUILDER,
                         nullptr, [](Call& c) { return store(c, "retain_protected_feature"); }};

// The parameter order fixes the c[] indexes that from_spark_dataframe reads. The defaults here,
// such as the (0.6, 0.2, 0.2) split and seed 2, apply only when a caller omits them.
const Decl kFromSparkDataframe = {"from_spark_dataframe",
                                  "(cls, spark_df: SparkDataFrame, "
                                  "splits: Tuple[float, float, float] = (0.6, 0.2, 0.2), "
                                  "target_feature: Optional[str] = None, "
                                  "predicted_feature: Optional[str] = None, "
                                  "cat_features: Optional[List[str]] = None, "
                                  "cont_features: Optional[List[str]] = None, "
                                  "id_features: Optional[List[str]] = None, "
                                  "date_features: Optional[List[str]] = None, "
                                  "dataset_name: Optional[str] = None, "
                                  "convert_date_cols=False, "
                                  "datetime_format: str = '', "
                                  "random_seed: int = 2, "
                                  "protected_feature: Optional[str] = None, "
                                  "retain_protected_feature: bool = False) -> " BUILDER,
                                  nullptr, from_spark_dataframe};

// Unlike the unsplit signature, dataset_name comes after datetime_format here, and the c[] indexes
// in from_split_spark_dataframes follow this order.
const Decl kFromSplitSparkDataframes = {"from_split_spark_dataframes",
                                        "(cls, training: Optional[SparkDataFrame] = None, "
                                        "validation: Optional[SparkDataFrame] = None, "
                                        "testing: Optional[SparkDataFrame] = None, "
                                        "target_feature: Optional[str] = None, "
                                        "predicted_feature: Optional[str] = None, "
                                        "cat_features: Optional[List[str]] = None, "
                                        "cont_features: Optional[List[str]] = None, "
                                        "id_features: Optional[List[str]] = None, "
                                        "date_features: Optional[List[str]] = None, "
                                        "convert_date_cols=False, "
                                        "datetime_format: str = '', "
                                        "dataset_name: Optional[str] = None, "
                                        "protected_feature: Optional[str] = None, "
                                        "retain_protected_feature: bool = False) -> " BUILDER,
                                        nullptr, from_split_spark_dataframes};

// dataset always passes its own splits, so its default (0.8, 0.2, 0.0), with no testing share,
// replaces the constructor's default.
const Decl kDataset = {"dataset",
                       "(cls, features: SparkDataFrame, "
                       "label: Optional[str] = None, "
                       "prediction: Optional[str] = None, "
                       "cat_col: Optional[List[str]] = None, "
                       "cont_col: Optional[List[str]] = None, "
                       "train_valid_test_splits=(0.8, 0.2, 0.0), "
                       "id_col: Optional[List[str]] = None, "
                       "date_col: Optional[List[str]] = None, "
                       "bias_params: Optional[BiasParams] = None, "
                       "convert_date_cols: bool = False, "
                       "datetime_format: str = '', "
                       "remove_protected_from_features: bool = True, "
                       "random_seed=2, "
                       "name=None, "
                       "register_creation: bool = True) -> BiasSparkDataset",
                       nullptr, dataset};

// The parameter order differs from dataset: remove_protected_from_features comes before id_col.
// The indexes in datasets follow this text.
const Decl kDatasets = {"datasets",
                        "(cls, training_features: Optional[SparkDataFrame] = None, "
                        "validation_features: Optional[SparkDataFrame] = None, "
                        "testing_features: Optional[SparkDataFrame] = None, "
                        "label: Optional[str] = None, "
                        "prediction: Optional[str] = None, "
                        "cat_col: Optional[List[str]] = None, "
                        "cont_col: Optional[List[str]] = None, "
                        "bias_params: Optional[BiasParams] = None, "
                        "remove_protected_from_features: bool = True, "
                        "id_col: Optional[List[str]] = None, "
                        "date_col: Optional[List[str]] = None, "
                        "convert_date_cols=False, "
                        "datetime_format: str = '', "
                        "name: Optional[str] = None, "
                        "register_creation: bool = True) -> BiasSparkDataset",
                        nullptr, datasets};

// The arguments after bias_params are used only when bias_params is None.
const Decl kBiasParams = {"bias_params",
                          "(cls, bias_params: Optional[BiasParams] = None, protected=None, privileged=None, "
                          "unprivileged=None, positive_outcome_label=None, negative_outcome_label=None)",
                          nullptr, bias_params};

#undef BUILDER

}  // namespace

void exec_bias_dataset_builder(zrt::Tree& tree, py::module_& m) {
  zrt::from_import(m, "typing", {"List", "Optional", "Tuple"});
  zrt::from_import(m, "zolm.biasparams", {"BiasParams"});
  zrt::from_import(m, "zolm.db.events", {"Events", "handle_event"});
  zrt::from_import(m, "zolm.config", {"use_config_for_missing_args", "use_config_section_for_missing_args"});
  // The DataFrame class is bound as SparkDataFrame, and the annotations above use that name.
  zrt::from_import(m, "pyspark.sql", {"DataFrame as SparkDataFrame"});
  // BiasSparkDataset is imported from the package, not from its own module, and is used here in
  // return annotations.
  zrt::from_import(m, tree.load("datasets"), {"BiasSparkDataset"});
  zrt::from_import(m, tree.load("datasets.builders.simple_dataset_builder"),
                   {"DatasetError", "SimpleSparkDatasetBuilder"});

  // Each decorated member gets its own call of the section factory, made
  // before its function, as a class body makes them.
  auto section = [&m]() { return m.attr("use_config_section_for_missing_args")(py::arg("section_name") = "dataset"); };

  zrt::ClassBuilder cls(m, "BiasSparkDatasetBuilder", nullptr);
  cls.method(kReset)
      .method(kBuild)
      .method(kAddProtectedName)
      .method(kSetRetain)
      .classmethod(kFromSparkDataframe)
      .classmethod(kFromSplitSparkDataframes)
      .classmethod(kDataset, {m.attr("use_config_for_missing_args")});
  // datasets and bias_params each get a separate decorator from the factory, in declaration order.
  cls.classmethod(kDatasets, {section()});
  cls.classmethod(kBiasParams, {section()});
  // SimpleSparkDatasetBuilder is the only base, so every super_of call in this class continues
  // there.
  m.attr("BiasSparkDatasetBuilder") = cls.build(py::make_tuple(m.attr("SimpleSparkDatasetBuilder")));
}

}  // namespace zspark
