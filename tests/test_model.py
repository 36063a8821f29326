"""SparkPrecalculatedModel: stored predictions looked up by shared columns."""
import inspect
import re

import pandas as pd
import pytest

from zolm.model import BaseModel
from zolm.spark.model import SparkPrecalculatedModel

LABEL = re.compile(r"^SparkPrecalculated_[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$")


def rows(df):
    return sorted(tuple(r) for r in df.collect())


def test_class_surface():
    cls = SparkPrecalculatedModel
    assert cls.__bases__ == (BaseModel,) and type(cls) is type(BaseModel)
    assert [n for n in vars(cls) if not n.startswith("_") or n == "__init__"] == [
        "NAME", "__init__", "fit", "predict",
    ]  # fmt: skip
    assert cls.NAME == "SparkPrecalculated" and cls.__doc__ is None
    assert str(inspect.signature(cls.__init__)) == (
        "(self, features: pyspark.sql.dataframe.DataFrame, prediction_label: str,"
        " model_label: Optional[str] = None) -> None"
    )
    assert str(inspect.signature(cls.predict)) == "(self, x: pyspark.sql.dataframe.DataFrame)"
    assert cls.predict.__qualname__ == "SparkPrecalculatedModel.predict"
    assert all(getattr(cls, m).__doc__ is None for m in ("__init__", "fit", "predict"))


def test_construction(spark):
    stored = spark.createDataFrame([(1, 0.5)], "id int, p double")
    first = SparkPrecalculatedModel(stored, "p")
    second = SparkPrecalculatedModel(features=stored, prediction_label="p")
    assert LABEL.match(first.model_label) and first.model_label != second.model_label
    assert first.model_fitted is first and first.prediction_label == "p"
    assert first.features.is_cached
    assert SparkPrecalculatedModel(stored, "p", "").model_label == ""

    class Mine(SparkPrecalculatedModel):
        NAME = "Mine"

    assert Mine(stored, "p").model_label.startswith("Mine_")
    with pytest.raises(ValueError) as raised:
        Mine(stored, "p").predict(pd.DataFrame({"id": [1]}))
    assert str(raised.value) == "Mine can only predict on a spark dataframe"


@pytest.mark.parametrize("x", [pd.DataFrame({"id": [1]}), [1, 2], None])
def test_predict_refuses_anything_but_a_spark_frame(spark, x):
    model = SparkPrecalculatedModel(spark.createDataFrame([(1, 0.5)], "id int, p double"), "p")
    with pytest.raises(ValueError) as raised:
        model.predict(x)
    assert str(raised.value) == "SparkPrecalculated can only predict on a spark dataframe"


@pytest.mark.parametrize(
    "ID, GRP, P, NOTE, V", [("id", "grp", "p", "note", "v"), ("i.d", "g `r` p", "p.q", "nöte %", "v w")]
)
def test_predict_joins_on_every_shared_column(spark, count_jobs, ID, GRP, P, NOTE, V):
    stored = spark.createDataFrame(
        [(1, "a", 0.1, "extra"), (1, "b", 0.2, "extra"), (2, "a", 0.3, "extra"), (2, "a", 0.3, "extra")],
        "id int, grp string, p double, note string",
    ).toDF(ID, GRP, P, NOTE)
    x = spark.createDataFrame(
        [(1, "a", 10), (1, "b", 11), (3, "a", 12), (2, "a", 13)], "id int, grp string, v int"
    ).toDF(ID, GRP, V)
    model = SparkPrecalculatedModel(stored, P)
    with count_jobs() as jobs:
        result = model.predict(x)
    assert jobs.value == 0  # lazy
    assert result.columns == [ID, GRP, V, P]
    # exact duplicate stored rows count once; unmatched rows keep a null
    assert rows(result) == [(1, "a", 10, 0.1), (1, "b", 11, 0.2), (2, "a", 13, 0.3), (3, "a", 12, None)]
    assert model.fit(x, None) is None
    assert rows(model.predict(x)) == rows(result)


def test_stored_rows_that_differ_beyond_the_keys_all_match(spark):
    stored = spark.createDataFrame([(1, 0.1, "u"), (1, 0.9, "v")], "id int, p double, note string")
    x = spark.createDataFrame([(1, 5)], "id int, v int")
    result = SparkPrecalculatedModel(stored, "p").predict(x)
    assert rows(result) == [(1, 5, 0.1), (1, 5, 0.9)]
