import ctypes
import threading

import numpy as np

import gridkernels as gk


def uniform_field(n, **values):
    """A CellField of n x n nodes; each named plane is a constant or a
    function of the cell row and column arrays (i, j)."""
    i, j = np.indices((n - 1, n - 1), dtype=np.float64)
    planes = {}
    for name in gk.PLANE_NAMES:
        value = values.get(name, 0.0)
        plane = value(i, j) if callable(value) else np.full((n - 1, n - 1), value)
        planes[name] = np.ascontiguousarray(plane, dtype=np.float64)
    return gk.CellField(**planes)


def by_column(table):
    """Plane value per cell column from {column: value}, 0 elsewhere."""
    return lambda i, j: np.vectorize(lambda c: table.get(int(c), 0.0))(j)


def by_row(table):
    return lambda i, j: np.vectorize(lambda r: table.get(int(r), 0.0))(i)


def seeds(*points):
    ys = np.array([p[0] for p in points], dtype=np.float64)
    xs = np.array([p[1] for p in points], dtype=np.float64)
    return ys, xs


def marked(raster):
    return {tuple(int(v) for v in rc) for rc in np.argwhere(raster == 1)}


def bits(a):
    return np.ascontiguousarray(a).view(np.uint64)


def double_gyre(n_rows=33, n_cols=65, amplitude=2.0, drift=0.0):
    """Node velocities of a double gyre on an n_rows x n_cols grid, carried
    along x by a uniform drift (with one, some traces leave the domain)."""
    y, x = np.indices((n_rows, n_cols), dtype=np.float64)
    f = 2.0 * x / (n_cols - 1)
    g = y / (n_rows - 1)
    u = -np.pi * amplitude * np.sin(np.pi * f) * np.cos(np.pi * g) + drift
    v = np.pi * amplitude * np.cos(np.pi * f) * np.sin(np.pi * g)
    return gk.cell_field_from_nodes(u, v)


def region_arguments():
    """Valid arguments of both region-growing exports."""
    image = np.array([[100, 82, 81], [10, 20, 30]], dtype=np.uint8)
    return {
        "image": image,
        "ref_image": image.copy(),
        "seeds": np.array([0, 5], dtype=np.uint64),
        "neighbors": gk.neighbor_table(image.shape, 4),
        "contrast": 2.0**-10,
        "dark_level": 0.0,
        "labels": np.zeros(image.shape, dtype=np.int16),
        "mask": np.zeros(image.shape, dtype=np.uint8),
    }


def grid_arguments(a):
    """The region arguments a on the image's own 8-connected grid."""
    a["neighbors"] = None
    a["connectivity"] = 8
    return a


def call_region(name, a):
    """extract_mask or extract_mask_er on the arguments a (connectivity
    and workers too, when a has them)."""
    keywords = {k: a[k] for k in ("labels", "mask", "connectivity",
                                  "workers", "labels_dtype") if k in a}
    if name == "extract_mask":
        return gk.extract_mask(a["image"], a["seeds"], a["neighbors"],
                               a["contrast"], a["dark_level"], **keywords)
    return gk.extract_mask_er(a["image"], a["ref_image"], a["seeds"],
                              a["neighbors"], a["contrast"], **keywords)


class _DlInfo(ctypes.Structure):
    _fields_ = [("fname", ctypes.c_char_p), ("fbase", ctypes.c_void_p),
                ("sname", ctypes.c_char_p), ("saddr", ctypes.c_void_p)]


def loaded_file(lib, symbol):
    """The file the dynamic loader mapped the ctypes library `lib` from,
    found through dladdr on its export `symbol`."""
    info = _DlInfo()
    address = ctypes.cast(getattr(lib, symbol), ctypes.c_void_p)
    assert ctypes.CDLL(None).dladdr(address, ctypes.byref(info))
    return info.fname.decode()


def once_under_way(lib, name, work, action):
    """Wrap the entry point lib.name so that action() runs once, on a
    watcher thread, when the progress counter of a call passes `work`
    while that call still runs: a state a call reaches only in progress,
    so that an interrupt sent from action lands inside it, however fast
    or loaded the machine. Returns the function that puts lib.name back;
    its `running` attribute counts the calls that have not yet returned."""
    real = getattr(lib, name)
    acted = threading.Event()
    running = [0]
    lock = threading.Lock()

    def watched(*arguments):
        options = arguments[-1]._obj
        counter = ctypes.c_uint64.from_address(options.progress)
        returned = threading.Event()

        def watch():
            while not returned.is_set() and counter.value <= work:
                returned.wait(0.001)
            if not returned.is_set() and not acted.is_set():
                acted.set()
                action()

        threading.Thread(target=watch, daemon=True).start()
        with lock:
            running[0] += 1
        try:
            return real(*arguments)
        finally:
            with lock:
                running[0] -= 1
            returned.set()

    def restore():
        setattr(lib, name, real)

    restore.running = lambda: running[0]
    setattr(lib, name, watched)
    return restore
