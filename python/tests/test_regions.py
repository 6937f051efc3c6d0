"""Worked examples of both region-growing exports through the package."""

import numpy as np
import pytest

import gridkernels as gk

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
    ("nan contrast accepts", [100, 2, 1], None, [0], THREE, float("nan"), 0.0,
     [1, 1, 1], [0, 0, 0]),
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
    labels, mask_result = gk.extract_mask(
        image, u64(seeds).reshape(-1), u64(neighbors), contrast, dark,
        mask=mask)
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
                                   None, 0.0)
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
