"""BiasSparkDatasetBuilder on real Spark: its protected-column state, build,
the constructors from one or three frames with their protected-column checks
and their delegation to the simple builder through super(), the entry points
with the dataset-created event, bias parameters and configuration."""
import inspect
import typing

import pytest
from pyspark.sql import functions as F
from pyspark.sql.types import DoubleType, IntegerType, StringType, StructField, StructType

from zolm.biasparams import BiasParams
from zolm.config import using_config
from zolm.db import events
from zolm.db.events import Events
from zolm.spark.datasets import BiasSparkDataset
from zolm.spark.datasets.builders import bias_dataset_builder as bdb
from zolm.spark.datasets.builders.bias_dataset_builder import BiasSparkDatasetBuilder
from zolm.spark.datasets.builders.simple_dataset_builder import DatasetError, SimpleSparkDatasetBuilder

NO_DATA = "No training, test or validation data provided."
NO_PROTECTED = "No protected feature specified. You might want to use a SimpleDataset."
SAME_AS_TARGET = "The prediction column cannot be the same as the target/label column"

UID, AGE, PROT, CITY, SCORE, PRED, LABEL = "user.id", "a`ge", "gé nder.x", "città %", "score", "pred.y", "label y"
COLUMNS = [UID, AGE, PROT, CITY, SCORE, PRED, LABEL]
SCHEMA = StructType(
    [
        StructField(UID, IntegerType()),
        StructField(AGE, IntegerType()),
        StructField(PROT, StringType()),
        StructField(CITY, StringType()),
        StructField(SCORE, DoubleType()),
        StructField(PRED, StringType()),
        StructField(LABEL, StringType()),
    ]
)
N = 24


def row(uid):
    return (uid, 20 + uid, "f" if uid % 2 else "m", f"c{uid % 3}", uid / 2, f"p{uid % 2}", f"l{uid % 3 % 2}")


def q(*names):
    return [F.col("`" + n.replace("`", "``") + "`") for n in names]


def params(protected=PROT):
    return BiasParams(protected=protected, privileged="m", unprivileged="f", positive_outcome_label="l1",
                      negative_outcome_label="l0")


@pytest.fixture(scope="module")
def people(spark):
    return spark.createDataFrame([row(u) for u in range(1, N + 1)], SCHEMA)


@pytest.fixture(scope="module")
def splits(spark):
    uids = {"training": range(1, 13), "validation": range(13, 19), "testing": range(19, 25)}
    return {k: spark.createDataFrame([row(u) for u in v], SCHEMA) for k, v in uids.items()}


class Recorded:
    def __init__(self, **kwargs):
        self.kwargs = kwargs


# ---------------------------------------------------------------------------
# State, setters and build
# ---------------------------------------------------------------------------


def test_bias_state_and_setters():
    b = BiasSparkDatasetBuilder()
    fields = list(vars(b))
    assert fields == list(vars(SimpleSparkDatasetBuilder())) + ["protected_name", "retain_protected_feature"]
    assert (b.protected_name, b.retain_protected_feature) == (None, False)
    assert b.add_protected_name("a") is b and b.set_retain_protected_feature(1) is b
    assert b.protected_name == "a" and b.retain_protected_feature == 1 and type(b.retain_protected_feature) is int
    b.add_train_test_valid_splits((1, 1, 2), 5).add_name("n")
    assert b.reset() is b
    assert (b.protected_name, b.retain_protected_feature, b.name, b.splits, b.random_seed) == (None, False, "", (), 5)
    assert BiasSparkDatasetBuilder.__bases__ == (SimpleSparkDatasetBuilder,) and BiasSparkDatasetBuilder.__doc__ is None


def test_build_hands_fourteen_keywords(splits, monkeypatch):
    monkeypatch.setattr(bdb, "BiasSparkDataset", Recorded)
    b = (BiasSparkDatasetBuilder().add_feature_training_data(splits["training"]).add_feature_names(COLUMNS[:-1])
         .add_protected_name(PROT).set_retain_protected_feature(1))
    ds = b.build()
    assert list(ds.kwargs) == ["training_data", "validation_data", "testing_data", "feature_names",
                               "categorical_features", "continuous_features", "id_features", "date_features",
                               "target_name", "prediction_name", "target_categorical", "protected_name",
                               "retain_protected_feature", "name"]
    assert ds.kwargs["training_data"] is splits["training"] and ds.kwargs["retain_protected_feature"] == 1
    assert ds.kwargs["feature_names"] is b.feature_names and ds.kwargs["protected_name"] == PROT


def test_build_refusals(people):
    with pytest.raises(DatasetError, match=f"^{NO_DATA}$"):
        BiasSparkDatasetBuilder().add_feature_data(people).build()
    # No protected name: the dataset constructor refuses it.
    b = BiasSparkDatasetBuilder.from_spark_dataframe(people, protected_feature=PROT, cat_features=[LABEL])
    b.add_protected_name(None)
    with pytest.raises(ValueError):
        b.build()


# ---------------------------------------------------------------------------
# from_spark_dataframe
# ---------------------------------------------------------------------------

ONE_FRAME_REFUSALS = [
    (dict(target_feature="nope"), "Target feature nope not present in dataframe."),
    (dict(predicted_feature=LABEL), SAME_AS_TARGET),
    (dict(target_feature=CITY, predicted_feature=CITY, protected_feature="nope"), SAME_AS_TARGET),
    (dict(), NO_PROTECTED),
    (dict(protected_feature="nope"), "Protected feature nope not present in dataframe."),
    (dict(protected_feature=""), "Protected feature  not present in dataframe."),
]


@pytest.mark.parametrize("kwargs,message", ONE_FRAME_REFUSALS)
def test_from_spark_dataframe_refusals_before_any_job(people, count_jobs, kwargs, message):
    with count_jobs() as jobs:
        with pytest.raises(DatasetError) as raised:
            BiasSparkDatasetBuilder.from_spark_dataframe(people, **kwargs)
    assert str(raised.value) == message and jobs == 0


def test_from_spark_dataframe_configures_a_bias_builder(people):
    b = BiasSparkDatasetBuilder.from_spark_dataframe(people, splits=(2, 1, 1), target_feature="",
                                                     predicted_feature=PRED, protected_feature=PROT,
                                                     dataset_name="n", random_seed=4)
    assert type(b) is BiasSparkDatasetBuilder
    assert (b.target_name, b.prediction_name, b.protected_name, b.retain_protected_feature) == (LABEL, PRED, PROT,
                                                                                                False)
    assert (b.splits, b.random_seed, b.name, b.feature_data) == ((0.5, 0.25, 0.25), 4, "n", people)
    # No categorical list given: the simple builder's guess stands, the
    # protected column in it.
    assert b.categorical_features == sorted([PROT, CITY, PRED])
    ds = b.build()
    assert type(ds) is BiasSparkDataset and ds.protected_name == PROT and PROT not in ds.feature_names
    assert ds.prediction_name == PRED


@pytest.mark.parametrize("retain,expected", [
    (False, [CITY, PROT]),
    (True, [PROT, CITY, PROT]),
    (1, [PROT, CITY, PROT]),
])
def test_protected_column_leaves_a_copy_of_the_categorical_list(people, retain, expected):
    cats = [PROT, CITY, PROT, LABEL]
    b = BiasSparkDatasetBuilder.from_spark_dataframe(people, cat_features=cats, protected_feature=PROT,
                                                     retain_protected_feature=retain)
    assert cats == [PROT, CITY, PROT, LABEL]
    assert b.categorical_features == expected and b.retain_protected_feature is retain
    assert b.prediction_name is None


def test_delegation_through_super_keeps_the_calling_class(people, splits):
    class Mine(BiasSparkDatasetBuilder):
        @classmethod
        def from_spark_dataframe(cls, spark_df, **kwargs):
            return super().from_spark_dataframe(spark_df, **kwargs).add_name("mine")

        @classmethod
        def from_split_spark_dataframes(cls, **kwargs):
            return super().from_split_spark_dataframes(**kwargs).add_name("mine too")

    b = Mine.from_spark_dataframe(people, protected_feature=PROT, cat_features=[LABEL])
    assert type(b) is Mine and (b.name, b.protected_name) == ("mine", PROT)
    b = Mine.from_split_spark_dataframes(training=splits["training"], protected_feature=PROT, cat_features=[LABEL])
    assert type(b) is Mine and (b.name, b.protected_name) == ("mine too", PROT)


@pytest.mark.parametrize("member", ["reset", "from_spark_dataframe", "from_split_spark_dataframes"])
def test_members_wrapped_in_place_still_reach_the_simple_builder(people, splits, wrap_in_place, member):
    wrap_in_place(BiasSparkDatasetBuilder, member)
    assert BiasSparkDatasetBuilder().retain_protected_feature is False
    b = BiasSparkDatasetBuilder.from_spark_dataframe(people, protected_feature=PROT, cat_features=[LABEL])
    assert type(b) is BiasSparkDatasetBuilder and b.protected_name == PROT
    b = BiasSparkDatasetBuilder.from_split_spark_dataframes(training=splits["training"], protected_feature=PROT,
                                                            cat_features=[LABEL])
    assert type(b) is BiasSparkDatasetBuilder and b.protected_name == PROT


def test_a_builder_of_another_class_is_refused(people, splits):
    class Odd(BiasSparkDatasetBuilder):
        def add_prediction_name(self, prediction_name):
            return SimpleSparkDatasetBuilder()

    for call in [lambda: Odd.from_spark_dataframe(people, predicted_feature=PRED, protected_feature=PROT,
                                                  cat_features=[LABEL]),
                 lambda: Odd.from_split_spark_dataframes(splits["training"], predicted_feature=PRED,
                                                         protected_feature=PROT, cat_features=[LABEL])]:
        with pytest.raises(Exception) as raised:
            call()
        assert type(raised.value) is Exception and str(raised.value) == "Problem with the builder"


# ---------------------------------------------------------------------------
# from_split_spark_dataframes
# ---------------------------------------------------------------------------


def dup(frame):
    return frame.select(*q(*frame.columns, UID))


SPLIT_REFUSALS = [
    (lambda f: dict(training=dup(f["training"])), NO_PROTECTED),
    (lambda f: dict(training=f["training"].drop(PROT), validation=f["validation"].drop(PROT), protected_feature=PROT),
     f"Protected feature {PROT} not present in training dataframe."),
    (lambda f: dict(training=dup(f["training"]), validation=f["validation"].drop(PROT), protected_feature=PROT),
     f"Protected feature {PROT} not present in validation dataframe."),
    (lambda f: dict(validation=f["validation"], testing=f["testing"].drop(PROT), protected_feature=PROT),
     f"Protected feature {PROT} not present in testing dataframe."),
    (lambda f: dict(training=dup(f["training"]), protected_feature=PROT), "Duplicate columns in training dataframe."),
    (lambda f: dict(protected_feature=PROT), NO_DATA),
    (lambda f: dict(training=f["training"], target_feature="nope", protected_feature=PROT),
     "Target feature nope not present in dataframe."),
]


@pytest.mark.parametrize("kwargs,message", SPLIT_REFUSALS)
def test_from_split_refusals_in_order(splits, count_jobs, kwargs, message):
    with count_jobs() as jobs:
        with pytest.raises(DatasetError) as raised:
            BiasSparkDatasetBuilder.from_split_spark_dataframes(**kwargs(splits))
    assert str(raised.value) == message and jobs == 0


def test_from_split_refuses_a_prediction_that_is_the_target(splits):
    with pytest.raises(DatasetError, match=f"^{SAME_AS_TARGET}$"):
        BiasSparkDatasetBuilder.from_split_spark_dataframes(splits["training"], predicted_feature=LABEL,
                                                            protected_feature=PROT, cat_features=[LABEL])


def test_from_split_configures_a_bias_builder(splits):
    t, v = splits["training"], splits["validation"]
    b = BiasSparkDatasetBuilder.from_split_spark_dataframes(t, v, predicted_feature=PRED, protected_feature=PROT,
                                                            retain_protected_feature=True, cat_features=[PROT, LABEL])
    assert type(b) is BiasSparkDatasetBuilder and b.training_data is t
    assert (b.prediction_name, b.protected_name, b.retain_protected_feature) == (PRED, PROT, True)
    assert b.categorical_features == [PROT] and b.target_categorical is True
    # Only the training frame given: only it is searched.
    b = BiasSparkDatasetBuilder.from_split_spark_dataframes(t, protected_feature=PROT, cat_features=[LABEL])
    assert b.protected_name == PROT and b.prediction_name is None and b.test_data.count() == 0


# ---------------------------------------------------------------------------
# Entry points
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("ansi_on", [True, False])
def test_dataset_builds_a_bias_dataset_and_reports_it(people, ansi, ansi_on, recorded_event):
    with ansi(ansi_on):
        ds = BiasSparkDatasetBuilder.dataset(people, prediction=PRED, bias_params=params(), id_col=[UID],
                                             name="people")
        assert type(ds) is BiasSparkDataset
        assert (ds.name, ds.target_name, ds.prediction_name, ds.protected_name) == ("people", LABEL, PRED, PROT)
        assert ds.feature_names == (AGE, CITY, SCORE)  # the protected column left out
        training, validation, _ = people.randomSplit([0.8, 0.2, 0.0], 2)
        assert ds.number_of_training_samples == training.count() and ds.number_of_testing_samples == 0
        assert sorted(tuple(r) for r in ds.protected_validation.collect()) == sorted(
            tuple(r) for r in validation.select(*q(PROT)).collect())
    assert recorded_event() == [(Events.DATASET_CREATED, ds)] and recorded_event()[0][1] is ds


def test_keeping_the_protected_column(people, splits, recorded_event):
    ds = BiasSparkDatasetBuilder.dataset(people, cat_col=[PROT, LABEL], bias_params=params(),
                                         remove_protected_from_features=False, register_creation=False)
    assert PROT in ds.feature_names and PROT in ds.categorical_features
    ds = BiasSparkDatasetBuilder.datasets(splits["training"], splits["validation"], splits["testing"],
                                          cat_col=[PROT, LABEL], bias_params=params())
    assert PROT not in ds.feature_names
    assert ds.number_of_validation_samples == 6
    assert recorded_event() == [(Events.DATASET_CREATED, ds)]


class StubBuilder:
    """Stands in for the module's bias builder class: records the keywords."""

    calls = []

    @classmethod
    def from_spark_dataframe(cls, **kwargs):
        cls.calls.append(("from_spark_dataframe", kwargs))
        return cls()

    @classmethod
    def from_split_spark_dataframes(cls, **kwargs):
        cls.calls.append(("from_split_spark_dataframes", kwargs))
        return cls()

    def build(self):
        return "the dataset"


def test_entry_points_pass_keywords_to_the_bias_builder_itself(monkeypatch, recorded_event):
    StubBuilder.calls = []
    monkeypatch.setattr(bdb, "BiasSparkDatasetBuilder", StubBuilder)

    class Mine(BiasSparkDatasetBuilder):
        pass

    assert Mine.dataset("frame", "y", "p", ["c"], ["n"], (1, 2, 3), ["i"], ["d"], params("g"), True, "fmt", 0, 7,
                        "n") == "the dataset"
    assert Mine.datasets("t", "v", "s", "y", "p", ["c"], ["n"], params("g"), [], ["i"], ["d"], 1, "fmt", "n",
                         False) == "the dataset"
    (first, one), (second, split) = StubBuilder.calls
    assert first == "from_spark_dataframe" and list(one.items()) == [
        ("spark_df", "frame"), ("splits", (1, 2, 3)), ("target_feature", "y"), ("predicted_feature", "p"),
        ("cat_features", ["c"]), ("cont_features", ["n"]), ("id_features", ["i"]), ("date_features", ["d"]),
        ("random_seed", 7), ("protected_feature", "g"), ("retain_protected_feature", True),
        ("convert_date_cols", True), ("datetime_format", "fmt"), ("dataset_name", "n")]
    assert second == "from_split_spark_dataframes" and list(split.items()) == [
        ("training", "t"), ("validation", "v"), ("testing", "s"), ("target_feature", "y"),
        ("predicted_feature", "p"), ("cat_features", ["c"]), ("cont_features", ["n"]), ("id_features", ["i"]),
        ("date_features", ["d"]), ("protected_feature", "g"), ("retain_protected_feature", True),
        ("convert_date_cols", 1), ("datetime_format", "fmt"), ("dataset_name", "n")]
    assert type(one["retain_protected_feature"]) is bool
    assert recorded_event() == [(Events.DATASET_CREATED, "the dataset")]  # the second asked for none


ENTRY_REFUSALS = [
    ("dataset", lambda f: dict(features=f, label="nope", prediction="nope"), SAME_AS_TARGET),
    ("dataset", lambda f: dict(features=f, label="nope"), "Target feature nope not present in dataframe."),
    ("dataset", lambda f: dict(features=f), NO_PROTECTED),
    ("dataset", lambda f: dict(features=f, bias_params=params(None)), NO_PROTECTED),
    ("dataset", lambda f: dict(features=f, prediction=LABEL, bias_params=params()), SAME_AS_TARGET),
    ("datasets", lambda f: dict(label="y", prediction="y", bias_params=params()), SAME_AS_TARGET),
    ("datasets", lambda f: dict(training_features=dup(f)), NO_PROTECTED),
    ("datasets", lambda f: dict(bias_params=params()), NO_DATA),
]


@pytest.mark.parametrize("entry,kwargs,message", ENTRY_REFUSALS)
def test_entry_point_refusals(people, count_jobs, recorded_event, entry, kwargs, message):
    with count_jobs() as jobs:
        with pytest.raises(DatasetError) as raised:
            getattr(BiasSparkDatasetBuilder, entry)(**kwargs(people))
    assert str(raised.value) == message and jobs == 0 and recorded_event() == []


def test_a_failing_event_handler_reaches_the_caller(people, recorded_event):
    with events.injected_failure(KeyError("host down")):
        with pytest.raises(KeyError, match="host down"):
            BiasSparkDatasetBuilder.dataset(people, cat_col=[LABEL], bias_params=params())
    assert len(recorded_event()) == 1


def test_bias_params():
    record = params("whatever")
    assert BiasSparkDatasetBuilder.bias_params(record, protected="other", privileged=1) is record
    assert BiasSparkDatasetBuilder.bias_params() == BiasParams(protected=None, privileged=None, unprivileged=None,
                                                               positive_outcome_label=None,
                                                               negative_outcome_label=None)
    made = BiasSparkDatasetBuilder.bias_params(protected=PROT, privileged="m", unprivileged="f",
                                               positive_outcome_label="l1", negative_outcome_label="l0")
    assert made == params()


def test_configuration_fills_the_missing_arguments(people, splits, recorded_event):
    with using_config({"dataset": {"protected": "from config", "privileged": "m"}}):
        made = BiasSparkDatasetBuilder.bias_params(privileged="given")
        assert (made.protected, made.privileged) == ("from config", "given")
    with using_config({"dataset": {"bias_params": params(), "cat_col": [LABEL], "register_creation": False}}):
        ds = BiasSparkDatasetBuilder.datasets(splits["training"])
        assert (ds.protected_name, ds.target_name, ds.categorical_features) == (PROT, LABEL, ())
    with using_config({"bias_params": params(), "label": CITY, "register_creation": False}):
        ds = BiasSparkDatasetBuilder.dataset(people, cat_col=[CITY])
        assert (ds.protected_name, ds.target_name, ds.target_categorical) == (PROT, CITY, True)
    assert recorded_event() == []


# ---------------------------------------------------------------------------
# Declarations
# ---------------------------------------------------------------------------


def test_declarations():
    assert [n for n in vars(bdb) if not n.startswith("__")] == [
        "List", "Optional", "Tuple", "BiasParams", "Events", "handle_event", "use_config_for_missing_args",
        "use_config_section_for_missing_args", "SparkDataFrame", "BiasSparkDataset", "DatasetError",
        "SimpleSparkDatasetBuilder", "BiasSparkDatasetBuilder"]
    assert list(k for k in vars(BiasSparkDatasetBuilder) if not k.startswith("__")) == [
        "reset", "build", "add_protected_name", "set_retain_protected_feature", "from_spark_dataframe",
        "from_split_spark_dataframes", "dataset", "datasets", "bias_params"]
    for name in ["from_spark_dataframe", "from_split_spark_dataframes", "dataset", "datasets", "bias_params"]:
        assert isinstance(vars(BiasSparkDatasetBuilder)[name], classmethod)
    for name in ["dataset", "datasets", "bias_params"]:
        assert vars(BiasSparkDatasetBuilder)[name].__func__.__wrapped__.__qualname__ == f"BiasSparkDatasetBuilder.{name}"
    hints = typing.get_type_hints(BiasSparkDatasetBuilder.dataset)
    assert hints["return"] is BiasSparkDataset and hints["bias_params"] == typing.Optional[BiasParams]
    assert "train_valid_test_splits" not in hints and "name" not in hints
    assert str(inspect.signature(BiasSparkDatasetBuilder.bias_params)) == (
        "(bias_params: Optional[zolm.biasparams.BiasParams] = None, protected=None, privileged=None, "
        "unprivileged=None, positive_outcome_label=None, negative_outcome_label=None)")
    assert list(inspect.signature(BiasSparkDatasetBuilder.datasets).parameters) == [
        "training_features", "validation_features", "testing_features", "label", "prediction", "cat_col", "cont_col",
        "bias_params", "remove_protected_from_features", "id_col", "date_col", "convert_date_cols",
        "datetime_format", "name", "register_creation"]
    assert str(inspect.signature(BiasSparkDatasetBuilder.add_protected_name)) == (
        "(self, protected_name: str) -> 'BiasSparkDatasetBuilder'")
    assert str(inspect.signature(BiasSparkDatasetBuilder.build)) == "(self)"
