"""The MeasurementSet functions and the imaging columns."""
import numpy as np
import pytest

import tavorine.tables as tables


def data_desc(manager="TiledShapeStMan", shape=(64, 4)):
    desc = {"valueType": "complex", "dataManagerType": manager, "dataManagerGroup": "data",
            "option": 4 if shape else 0, "maxlen": 0, "comment": "visibilities", "ndim": 2,
            "_c_order": True, "keywords": {"UNIT": "Jy"}}
    if shape:
        desc["shape"] = list(shape)
    return {"DATA": desc}


def test_schema_descriptions():
    main = tables.required_ms_desc()
    for name in ["main", "MAIN", "MS"]:
        assert tables.required_ms_desc(name) == main
    assert "DATA" not in main and "TIME" in main
    assert {"_keywords_", "_private_keywords_", "_define_hypercolumn_"} <= set(main)
    assert set(tables.required_ms_desc("ANTENNA")) <= set(tables.complete_ms_desc("ANTENNA"))
    for bad in ["antenna", "NOPE"]:
        with pytest.raises(ValueError, match=f"^unknown MS subtable: {bad}$"):
            tables.complete_ms_desc(bad)
    with pytest.raises(TypeError, match="argument 'name'"):
        tables.required_ms_desc(3)


def test_default_ms_and_subtable(tmp_path):
    t = tables.default_ms(str(tmp_path / "a.ms"), tabdesc={"_keywords_": {}})
    assert sorted(t.colnames()) == sorted(k for k in tables.required_ms_desc() if not k.startswith("_"))
    assert t.iswritable() and t.nrows() == 0
    assert tables.tableexists(str(tmp_path / "a.ms" / "SPECTRAL_WINDOW"))
    with pytest.raises(ValueError, match="^tabdesc must be a dict$"):
        tables.default_ms(str(tmp_path / "b.ms"), tabdesc=[])
    with pytest.raises(TypeError, match="dminfo must be a dict"):
        tables.default_ms(str(tmp_path / "b.ms"), dminfo=[])
    assert not (tmp_path / "b.ms").exists()

    ant = tables.default_ms_subtable("ANTENNA", tmp_path / "ANT")
    assert sorted(ant.colnames()) == sorted(k for k in tables.required_ms_desc("ANTENNA") if not k.startswith("_"))
    with pytest.raises(ValueError, match="^unknown MS subtable: nope$"):
        tables.default_ms_subtable("nope", str(tmp_path / "X"))
    own = tables.default_ms_subtable("nope", str(tmp_path / "Y"), tabdesc=tables.required_ms_desc("STATE"))
    assert "SIG" in own.colnames()


def test_imaging_columns_tiled(tmp_path, capsys):
    path = str(tmp_path / "t.ms")
    t = tables.default_ms(path, tabdesc=data_desc())
    spw = tables.table(str(tmp_path / "t.ms" / "SPECTRAL_WINDOW"))
    spw.addrows(2)
    spw.putcol("NUM_CHAN", np.array([64, 128], dtype=np.int32))
    spw.flush()
    added = tables.addImagingColumns(path)
    assert added == ["MODEL_DATA", "CORRECTED_DATA", "IMAGING_WEIGHT"]
    assert capsys.readouterr().out == "".join(f"added column {n}\n" for n in added)
    # The handle opened before the call sees the columns at once.
    assert set(added) <= set(t.colnames())
    with tables.table(path, readonly=True) as r:
        model = r.getcoldesc("MODEL_DATA")
        assert model["dataManagerType"] == "TiledShapeStMan" and model["dataManagerGroup"] == "MODEL_DATA"
        assert model["comment"] == "The model data column" and model["shape"] == [64, 4]
        assert r.getcoldesc("CORRECTED_DATA")["comment"] == "The corrected data column"
        weight = r.getcoldesc("IMAGING_WEIGHT")
        assert weight["ndim"] == 1 and weight["shape"] == [64] and weight["dataManagerGroup"] == "imagingweight"
        sel = r.getcolkeywords("MODEL_DATA")
        assert list(sel) == ["CHANNEL_SELECTION"]
        assert sel["CHANNEL_SELECTION"].dtype == np.int32
        assert sel["CHANNEL_SELECTION"].tolist() == [[0, 64], [0, 128]]
        assert r.getcolkeywords("CORRECTED_DATA") == {}
    assert tables.addImagingColumns(path) == []
    assert capsys.readouterr().out == ""
    assert tables.removeImagingColumns(path) == ["MODEL_DATA", "CORRECTED_DATA", "IMAGING_WEIGHT"]
    assert tables.removeImagingColumns(path) == []
    assert "MODEL_DATA" not in tables.table(path, readonly=True).colnames()


@pytest.mark.parametrize("manager, shape, expected", [
    ("StandardStMan", (8, 2), "TiledShapeStMan"),
    ("TiledColumnStMan", (8, 2), "TiledColumnStMan"),
    ("TiledShapeStMan", None, None),
])
def test_imaging_column_managers_and_shapes(tmp_path, manager, shape, expected):
    path = str(tmp_path / "t.ms")
    tables.default_ms(path, tabdesc=data_desc(manager, shape))
    tables.tabledelete(str(tmp_path / "t.ms" / "SPECTRAL_WINDOW"))
    assert tables.addImagingColumns(path, ack=False) == ["MODEL_DATA", "CORRECTED_DATA", "IMAGING_WEIGHT"]
    with tables.table(path, readonly=True) as r:
        if expected:
            assert r.getcoldesc("CORRECTED_DATA")["dataManagerType"] == expected
        assert r.getcolkeywords("MODEL_DATA")["CHANNEL_SELECTION"].tolist() == [[0, 0]]
        weight = r.getcoldesc("IMAGING_WEIGHT")
        assert weight["ndim"] == 1
        assert weight.get("shape") == ([shape[0]] if shape else None)


def test_imaging_columns_refusals(tmp_path):
    path = str(tmp_path / "t.ms")
    tables.default_ms(path)
    with pytest.raises(ValueError, match="^Column DATA does not exist$"):
        tables.addImagingColumns(path)
    with pytest.raises(TypeError, match="argument 'ack'"):
        tables.addImagingColumns(path, ack=1)
    t = tables.table(path)
    t.addcols({"IMAGING_WEIGHT": {"valueType": "float", "dataManagerType": "StandardStMan", "dataManagerGroup": "w",
                                  "option": 0, "maxlen": 0, "comment": "", "ndim": 1, "keywords": {}}})
    t.flush()
    assert tables.removeImagingColumns(path) == ["IMAGING_WEIGHT"]
