"""Worked examples of both region-growing exports through the package."""

import numpy as np
import pytest

import gridkernels as gk
from gridkernels import grids

C10 = 2.0**-10
C9 = 2.0**-9
THREE = [[1, 2], [0, 0], [0, 0]]
ROW5 = gk.neighbor_table((5,), 2)  # (left, right); an end lists itself

# (id, image, mask, seeds, neighbours, contrast, dark_level, labels, mask)
EXTRACT_CASES = [
    ("darker pixel joins", [100, 82, 81], None, [0], THREE, C10, 0.0,
     [1, 0, 1], [0, 1, 0]),
    ("row order does not matter", [100, 82, 81], None, [0],
     [[2, 1], [0, 0], [0, 0]], C10, 0.0, [1, 0, 1], [0, 1, 0]),
    ("dark level halves contrast", [100, 82, 81], None, [0], THREE, C9, 200.0,
     [1, 0, 1], [0, 1, 0]),
    ("full contrast accepts all", [100, 82, 81], None, [0], THREE, C9, 0.0,
     [1, 1, 1], [0, 0, 0]),
    ("equal intensity, higher pixel first", [100, 82, 82], None, [0], THREE,
     C10, 0.0, [1, 1, 0], [0, 0, 1]),
    ("regions restart statistics", [100, 100, 0, 50, 50], [0, 0, 1, 0, 0],
     [0, 4], ROW5, C10, 0.0, [1, 1, 0, 2, 2], [0, 0, 1, 0, 0]),
    ("seed inside an earlier region", [10, 20, 30, 20, 10], None, [0, 2],
     ROW5, 1.0, 0.0, [1, 1, 1, 1, 1], [0, 0, 0, 0, 0]),
    ("no neighbours", [100, 82, 81], None, [0], None, C10, 0.0,
     [1, 0, 0], [0, 0, 0]),
    ("no seeds", [100, 82, 81], None, [], THREE, C10, 0.0,
     [0, 0, 0], [0, 0, 0]),
]


def u64(rows):
    return None if rows is None else np.array(rows, dtype=np.uint64)


@pytest.mark.parametrize("image,mask,seeds,neighbors,contrast,dark,labels_out,mask_out",
                         [c[1:] for c in EXTRACT_CASES],
                         ids=[c[0] for c in EXTRACT_CASES])
def test_extract_mask_worked_examples(image, mask, seeds, neighbors, contrast,
                                      dark, labels_out, mask_out):
    image = np.array(image, dtype=np.uint8)
    mask = None if mask is None else np.array(mask, dtype=np.uint8)
    # Without a table, connectivity=0 asks for no neighbours.
    labels, mask_result = gk.extract_mask(
        image, u64(seeds).reshape(-1), u64(neighbors), contrast, dark,
        mask=mask, connectivity=0 if neighbors is None else None)
    assert labels.dtype == np.int16
    assert labels.tolist() == labels_out
    assert mask_result.tolist() == mask_out
    if mask is not None:
        assert mask_result is mask


ER_CASES = [
    ("reference decides", [100, 90, 70], [1, 1, 0], [0, 0, 1]),
    ("seed rejected", [90, 90, 70], [0, 0, 0], [1, 0, 0]),
    ("same image", [100, 82, 81], [1, 0, 1], [0, 1, 0]),
]


@pytest.mark.parametrize("ref,labels_out,mask_out", [c[1:] for c in ER_CASES],
                         ids=[c[0] for c in ER_CASES])
def test_extract_mask_er_worked_examples(ref, labels_out, mask_out):
    labels, mask = gk.extract_mask_er(
        np.array([100, 82, 81], dtype=np.uint8), np.array(ref, dtype=np.uint8),
        u64([0]), u64(THREE), C10)
    assert labels.tolist() == labels_out
    assert mask.tolist() == mask_out


def test_labels_and_mask_are_updated_in_place_on_a_2d_image():
    image = np.array([[200, 200, 10], [200, 10, 10], [10, 10, 150]],
                     dtype=np.uint8)
    labels = np.zeros(image.shape, dtype=np.int16)
    labels[0, 2] = 9  # a caller's label is left alone
    mask = np.zeros(image.shape, dtype=np.uint8)
    seeds = np.array([0, 8], dtype=np.uint64)
    out = gk.extract_mask(image, seeds, gk.neighbor_table(image.shape, 4),
                          2.0**-10, labels=labels, mask=mask)
    assert out[0] is labels and out[1] is mask
    assert labels.tolist() == [[1, 1, 9], [1, 0, 0], [0, 0, 2]]
    assert mask.tolist() == [[0, 0, 0], [0, 1, 1], [1, 1, 0]]


def test_the_largest_seed_count_is_accepted():
    n = gk.MAX_SEEDS
    image = np.full(n, 5, dtype=np.uint8)
    labels, mask = gk.extract_mask(image, np.arange(n, dtype=np.uint64),
                                   None, 0.0, connectivity=0)
    assert np.array_equal(labels, np.arange(1, n + 1, dtype=np.int16))
    assert not mask.any()


def blobs(shape, seed):
    """A random image of bright blobs on a dark ground and seeds in them."""
    rng = np.random.default_rng(seed)
    image = rng.integers(0, 60, shape).astype(np.uint8)
    centres = np.stack([rng.integers(0, n, 40) for n in shape], axis=1)
    for c in centres:
        box = tuple(slice(max(x - 2, 0), x + 3) for x in c)
        image[box] = rng.integers(150, 255, image[box].shape)
    return image, centres


@pytest.mark.parametrize("shape,connectivity", [((300,), 2), ((40, 50), 8),
                                                ((24, 30, 32), 26)])
@pytest.mark.parametrize("export", ["extract_mask", "extract_mask_er"])
def test_seed_coordinates_and_workers_give_the_flat_single_thread_result(
        shape, connectivity, export):
    image, centres = blobs(shape, len(shape))
    table = gk.neighbor_table(shape, connectivity)
    flat = np.ravel_multi_index(tuple(centres.T), shape).astype(np.uint64)
    args = (image, image // 2 + 60) if export == "extract_mask_er" else (image,)
    run = getattr(gk, export)
    one = run(*args, flat, table, 2.0**-9)
    assert (one[0] > 1).any() and one[1].any()
    for seeds in (centres, centres.astype(np.uint16), flat):
        for workers in (1, 2, 7, -1):
            again = run(*args, seeds, table, 2.0**-9, workers=workers)
            assert np.array_equal(again[0], one[0])
            assert np.array_equal(again[1], one[1])


def grid_case(shape, seed):
    """A random image with flat stretches (equal values), preset labels
    (a positive label and a foreign negative one) and excluded pixels,
    and seeds on corners, edges and inside."""
    rng = np.random.default_rng(seed)
    image = (rng.integers(0, 8, shape) * 30 + 10).astype(np.uint8)
    labels = np.zeros(shape, dtype=np.int16)
    mask = (rng.random(shape) < 0.05).astype(np.uint8)
    flat_labels = labels.reshape(-1)
    flat_labels[rng.integers(0, image.size, 3)] = 9
    flat_labels[rng.integers(0, image.size, 3)] = -5
    corners = [tuple(c) for c in np.ndindex(*(2,) * len(shape))]
    corners = [tuple(0 if b == 0 else n - 1 for b, n in zip(c, shape))
               for c in corners]
    edges = [tuple([n // 2 for n in shape[:-1]] + [0]),
             tuple([0] + [n // 2 for n in shape[1:]])]
    inside = [tuple(int(rng.integers(0, n)) for n in shape) for _ in range(30)]
    seeds = np.array(corners + edges + inside, dtype=np.int64)
    return image, labels, mask, seeds


def grew(labels, before):
    """Some region the call grew holds more than its seed."""
    grown = labels[(labels > 0) & (labels != before)]
    return (np.unique(grown, return_counts=True)[1] > 1).any()


GRIDS = [((257,), 2), ((31, 37), 4), ((31, 37), 8), ((9, 11, 13), 6),
         ((9, 11, 13), 18), ((9, 11, 13), 26), ((1, 40), 8), ((40, 1), 4),
         ((2, 3, 7), 26)]


@pytest.mark.parametrize("shape,connectivity", GRIDS)
@pytest.mark.parametrize("export", ["extract_mask", "extract_mask_er"])
@pytest.mark.parametrize("contrast", [2.0**-9, 2.0**-7])
def test_the_image_grid_gives_the_bits_of_its_table(shape, connectivity,
                                                    export, contrast):
    image, labels, mask, seeds = grid_case(shape, connectivity)
    run = getattr(gk, export)
    if export == "extract_mask_er":
        run = lambda image, *a, **k: getattr(gk, export)(  # noqa: E731
            image, image[::-1].copy(), *a, **k)
    extra = (200.0,) if export == "extract_mask" else ()
    table = gk.neighbor_table(shape, connectivity)
    one = run(image, seeds, table, contrast, *extra, labels=labels.copy(),
              mask=mask.copy())
    assert grew(one[0], labels)
    full = 3 ** len(shape) - 1
    for connectivity_given in ([connectivity, None] if connectivity == full
                               else [connectivity]):
        for workers in (1, 3, -1):
            grid = run(image, seeds, None, contrast, *extra,
                       labels=labels.copy(), mask=mask.copy(),
                       connectivity=connectivity_given, workers=workers)
            assert np.array_equal(grid[0], one[0])
            assert np.array_equal(grid[1], one[1])


def test_the_default_grid_is_fully_connected():
    # A diagonal line joins only with 8 neighbours (26 in 3-D, 2 in 1-D).
    for shape in [(6, 6), (4, 4, 4)]:
        image = np.zeros(shape, dtype=np.uint8)
        for k in range(4):
            image[(k,) * len(shape)] = 100
        labels, mask = gk.extract_mask(image, np.zeros((1, len(shape)),
                                                       dtype=np.int64),
                                       None, 2.0**-10)
        assert (labels == 1).sum() == 4
    line = np.array([50, 50, 50, 0, 50], dtype=np.uint8)
    labels, _ = gk.extract_mask(line, np.array([1], dtype=np.uint64), None,
                                2.0**-10)
    assert labels.tolist() == [1, 1, 1, 0, 0]


# Every connectivity of grids of 1 to 5 axes whose table rows fit 255
# entries: the library's grid walk follows the offsets the package lists.
OFFSET_GRIDS = [(shape, c) for shape in [(11,), (5, 6), (4, 3, 5), (3, 4, 3, 5),
                                         (3, 2, 3, 2, 3)]
                for c in grids.connectivities(len(shape)) if c <= 255]


@pytest.mark.parametrize("shape,connectivity", OFFSET_GRIDS)
def test_the_library_grid_follows_the_package_offsets(shape, connectivity):
    image, labels, mask, seeds = grid_case(shape, connectivity)
    table = grids.offset_table(shape, grids.grid_offsets(len(shape),
                                                         connectivity))
    one = gk.extract_mask(image, seeds, table, 2.0**-8, labels=labels.copy(),
                          mask=mask.copy())
    grid = gk.extract_mask(image, seeds, None, 2.0**-8, labels=labels.copy(),
                           mask=mask.copy(), connectivity=connectivity)
    assert grew(one[0], labels)
    assert np.array_equal(grid[0], one[0]) and np.array_equal(grid[1], one[1])


@pytest.mark.parametrize("route", ["table", "grid"])
@pytest.mark.parametrize("seeds", [np.array([0], dtype=np.uint64),
                                   np.zeros((1, 0), dtype=np.int64)],
                         ids=["flat", "coordinates"])
def test_a_0d_image_is_one_pixel(seeds, route):
    # Its one seed's coordinates are the empty tuple.
    image = np.array(7, dtype=np.uint8)
    table = np.zeros((1, 1), dtype=np.uint64) if route == "table" else None
    labels, mask = gk.extract_mask(image, seeds, table, 2.0**-10)
    assert (labels.shape, int(labels), int(mask)) == ((), 1, 0)


def test_grids_of_six_and_eight_axes_take_their_full_connectivity():
    # Full connectivity is 728 and 6560 neighbours there, more than a
    # table row holds (255); on extents of 2 it joins every pixel to every
    # other, the complete graph, whose table does fit.
    for ndim in (6, 8):
        shape = (2,) * ndim
        rng = np.random.default_rng(ndim)
        image = rng.integers(90, 110, shape).astype(np.uint8)
        n = image.size
        others = np.array([[q for q in range(n) if q != p] for p in range(n)],
                          dtype=np.uint64) if ndim == 6 else None
        seeds = np.array([0, n - 1], dtype=np.uint64)
        default = gk.extract_mask(image, seeds, None, 2.0**-12)
        full = gk.extract_mask(image, seeds, None, 2.0**-12,
                               connectivity=3**ndim - 1)
        assert np.array_equal(default[0], full[0])
        assert np.array_equal(default[1], full[1])
        assert (default[0] == 1).sum() > 1
        if others is not None:
            table = gk.extract_mask(image, seeds, others, 2.0**-12)
            assert np.array_equal(default[0], table[0])
            assert np.array_equal(default[1], table[1])


def test_worked_grid_example_through_the_grid():
    image = np.array([[200, 200, 10], [200, 10, 10], [10, 10, 150]],
                     dtype=np.uint8)
    labels = np.zeros(image.shape, dtype=np.int16)
    labels[0, 2] = 9
    labels, mask = gk.extract_mask(image, np.array([[0, 0], [2, 2]]), None,
                                   2.0**-10, labels=labels, connectivity=4)
    assert labels.tolist() == [[1, 1, 9], [1, 0, 0], [0, 0, 2]]
    assert mask.tolist() == [[0, 0, 0], [0, 1, 1], [1, 1, 0]]


# --- image and label types ------------------------------------------------

WIDE_TYPES = [np.uint16, np.int16, np.float32]


def blob_image(shape, seed):
    """A uint8 image of bright square blobs on a noisy dark background."""
    rng = np.random.default_rng(seed)
    index = np.indices(shape).sum(axis=0)
    blobs = (np.indices(shape) // 5).sum(axis=0) % 3 == 0
    return (np.where(blobs, 150, 40) + rng.integers(0, 30, shape)
            + index % 2).astype(np.uint8)


@pytest.mark.parametrize("dtype", WIDE_TYPES, ids=lambda t: np.dtype(t).name)
@pytest.mark.parametrize("route", ["table", "grid"])
@pytest.mark.parametrize("export", ["extract_mask", "extract_mask_er"])
def test_an_8bit_image_in_a_wider_type_gives_the_8bit_regions(dtype, route,
                                                              export):
    image = blob_image((24, 31), 1)
    ref = np.clip(image.astype(int) - 3, 0, 255).astype(np.uint8)
    seeds = np.array([[2, 3], [12, 20], [20, 5], [7, 28]])
    table = gk.neighbor_table(image.shape, 4) if route == "table" else None
    connectivity = None if route == "table" else 4

    def grow(im, rf):
        if export == "extract_mask":
            return gk.extract_mask(im, seeds, table, 0.002, 100.0,
                                   connectivity=connectivity)
        return gk.extract_mask_er(im, rf, seeds, table, 0.002,
                                  connectivity=connectivity)

    want = grow(image, ref)
    got = grow(image.astype(dtype), ref.astype(dtype))
    assert got[0].dtype == np.int16
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])


def test_labels_are_int32_past_32767_seeds_or_when_asked():
    image = blob_image((200, 201), 2)
    rng = np.random.default_rng(3)
    seeds = rng.choice(image.size, 40000, replace=False).astype(np.uint64)
    wide, wide_mask = gk.extract_mask(image.astype(np.uint16), seeds, None,
                                      0.004, connectivity=4)
    assert wide.dtype == np.int32
    assert wide.max() > gk.MAX_SEEDS  # regions past the int16 cap grew
    asked, _ = gk.extract_mask(image, seeds[:100], None, 0.004,
                               connectivity=4, labels_dtype=np.int32)
    narrow, _ = gk.extract_mask(image, seeds[:100], None, 0.004,
                                connectivity=4)
    assert asked.dtype == np.int32 and narrow.dtype == np.int16
    np.testing.assert_array_equal(asked, narrow)
    # The caller's int32 labels are written in place, with workers.
    labels = np.zeros(image.shape, np.int32)
    out, _ = gk.extract_mask(image.astype(np.uint16), seeds, None, 0.004,
                             connectivity=4, labels=labels, workers=3)
    assert out is labels
    np.testing.assert_array_equal(labels, wide)


def test_nan_pixels_of_a_float32_image_are_never_examined():
    nan = np.nan
    image = np.array([10, nan, 10, 10, nan], dtype=np.float32)
    labels, mask = gk.extract_mask(image, np.array([4, 2], np.uint64), None,
                                   0.0, connectivity=2)
    assert labels.tolist() == [0, 0, 2, 2, 0]
    assert mask.tolist() == [0, 0, 0, 0, 0]


def test_a_3d_float32_volume_grows_the_same_through_its_table_and_grid():
    rng = np.random.default_rng(4)
    volume = (rng.normal(0.0, 0.05, (9, 10, 11))
              + (np.indices((9, 10, 11)).sum(axis=0) > 12)).astype(np.float32)
    seeds = np.array([[1, 1, 1], [8, 9, 10]])
    on_grid = gk.extract_mask(volume, seeds, None, 0.2, connectivity=6)
    table = gk.extract_mask(volume, seeds, gk.neighbor_table(volume.shape, 6),
                            0.2)
    np.testing.assert_array_equal(on_grid[0], table[0])
    np.testing.assert_array_equal(on_grid[1], table[1])
    assert set(np.unique(on_grid[0])) >= {1, 2}
