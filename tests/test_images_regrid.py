"""Regridding against a small NumPy version of the same formulas: multilinear
interpolation along the named axes, the nearest pixel (halves away from zero) along the
others, zero outside, and the checks of axes and output shapes."""
import numpy as np
import pytest

import buildtree
hooks = buildtree.hooks("_tavorine_image_hooks")


def round_half_away(p):
    a = np.abs(p)
    return np.sign(p) * (np.floor(a) + (a - np.floor(a) >= 0.5))


def reference(source, axes, outshape, shift):
    """Output pixel q takes source position q + shift (the hook's linear coordinates)."""
    n, shape = source.ndim, source.shape
    p = np.indices(outshape).reshape(n, -1).astype(float) + np.asarray(shift, float)[:, None]
    axes = sorted(set(axes))
    strides = [int(np.prod(shape[i + 1:])) for i in range(n)]
    valid = np.ones(p.shape[1], bool)
    base = np.zeros(p.shape[1], np.int64)
    for b in range(n):
        if b in axes:
            continue
        r = round_half_away(p[b])
        valid &= (r >= 0) & (r < shape[b])
        base += np.where(valid, r, 0).astype(np.int64) * strides[b]
    t, step = [], []
    for a in axes:
        m = shape[a] - 1
        valid &= (p[a] >= -0.5) & (p[a] <= m + 0.5)
        f = np.clip(np.floor(p[a]), 0, m)
        t.append(np.clip(p[a] - f, 0, 1))
        step.append(np.where(f < m, strides[a], 0))
        base += np.where(valid, f, 0).astype(np.int64) * strides[a]
    flat = source.ravel()
    v = np.zeros(p.shape[1])
    for c in range(2 ** len(axes)):
        w = np.ones(p.shape[1])
        at = base.copy()
        for j in range(len(axes)):
            if c >> j & 1:
                w = w * t[j]
                at += step[j]
            else:
                w = w * (1.0 - t[j])
        use = valid & (w != 0)
        v = np.where(use, v + w * flat[np.where(use, at, 0)], v)
    return v.astype(np.float32).reshape(outshape)


SOURCE = np.random.default_rng(3).normal(size=(3, 4, 5))


@pytest.mark.parametrize("axes", [[], [0], [2], [0, 2], [0, 1, 2], [1, 1, 0]])
@pytest.mark.parametrize("shift,outshape", [
    ((0.0, 0.0, 0.0), (3, 4, 5)),
    ((0.5, -0.25, 0.375), (3, 4, 5)),
    ((-0.75, 0.5, 2.625), (4, 6, 7)),  # runs off every edge
    ((0.5, 0.5, -0.5), (2, 3, 2)),     # exact halves on nearest axes
])
def test_regrid_equals_the_numpy_formula(axes, shift, outshape):
    ours = hooks.regrid(SOURCE, axes, outshape, shift, linear=True)
    assert ours.dtype == np.float32 and ours.shape == outshape
    np.testing.assert_array_equal(ours, reference(SOURCE, axes, outshape, shift))


def test_half_pixel_shift_means_along_interpolated_axes():
    source = np.arange(12.0).reshape(3, 4)
    ours = hooks.regrid(source, [1], (3, 4), (0.0, 0.5), linear=True)
    np.testing.assert_array_equal(ours[:, :3], (source[:, :3] + source[:, 1:]) / 2)
    np.testing.assert_array_equal(ours[:, 3], source[:, 3])  # held for half a pixel
    # Along a nearest axis an exact half takes the neighbour away from zero.
    np.testing.assert_array_equal(hooks.regrid(source, [], (3, 4), (0.0, 0.5), linear=True)[:, :3], source[:, 1:])


def test_self_regrid_through_a_sky_projection_reproduces_the_raster():
    source = np.random.default_rng(4).normal(size=(2, 16, 16)).astype(np.float32)
    for axes in ([], [1, 2], [0, 1, 2]):
        np.testing.assert_allclose(hooks.regrid(source, axes, (2, 16, 16), (0, 0, 0)), source, atol=1e-5)


@pytest.mark.parametrize("shape,outshape", [((0, 3), (2, 3)), ((2, 3), (0, 3)), ((2, 0), (2, 2))])
def test_empty_source_or_output(shape, outshape):
    ours = hooks.regrid(np.zeros(shape), [0, 1], outshape, (0.0, 0.0), linear=True)
    assert ours.shape == outshape and ours.dtype == np.float32 and not ours.any()


@pytest.mark.parametrize("source,axes,outshape,message", [
    (SOURCE, [0, 3], (3, 4, 5), r"^regrid axis 3 is out of range \(the image has 3 axes\)$"),
    (SOURCE, [], (3, 4), r"^: regrid outshape \[3, 4\] must have 3 axes$"),
    (SOURCE, [], (2 ** 32, 1, 1), r"^: regrid outshape \[4294967296, 1, 1\] is too large$"),
    (np.zeros((1,) * 17), list(range(17)), (1,) * 17, r"^: regrid interpolates at most 16 axes, 17 given$"),
    (np.zeros(3, np.int32), [], (3,), r"^: only numeric rasters regrid$"),
])
def test_refusals(source, axes, outshape, message):
    with pytest.raises(RuntimeError, match=message):
        hooks.regrid(source, axes, outshape, (0.0,) * source.ndim, linear=True)
