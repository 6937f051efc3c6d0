"""Where a Field's components sit: at the nodes (grid="A") or on the faces
of the cells they cross (grid="C": u on the x faces, v on the y faces, w
on the z faces), in NEMO's or MITgcm's index convention; and how
from_xarray recognises staggered data (xgcm / COMODO c_grid_axis_shift,
MITgcm's *_g dimensions, an SGRID grid topology)."""

import numpy as np

GRIDS = ("A", "C")
SIDES = ("left", "right")
# Per model, the side of its u and v faces along the horizontal axes (w's
# face k is the top of level k, "left" along z, in both).
CONVENTIONS = {"nemo": "right", "mitgcm": "left"}


def grid_of(grid):
    if not isinstance(grid, str) or grid not in GRIDS:
        raise ValueError(f"grid: expected 'A' (velocities at the nodes) or "
                         f"'C' (on the cell faces), got {grid!r}")
    return grid


def upper_faces(grid, convention, names, land):
    """The axes (names in position order) along which a component that
    does not move them has the centre of cell i at index i + 1: the axes
    whose face i is the upper ("right") face of centre i."""
    if grid == "A":
        if convention is not None:
            raise ValueError("convention: only a C-grid (grid='C') has an "
                             "index convention")
        return ()
    if land is not None:
        raise ValueError("land: a C-grid takes land as NaN faces (no flow "
                         "through them under free_slip and no_slip); give "
                         "no land mask")
    if convention is None:
        raise ValueError("convention: a C-grid needs its index convention, "
                         "'nemo', 'mitgcm' or {axis: 'left' | 'right'}")
    if isinstance(convention, str):
        if convention not in CONVENTIONS:
            raise ValueError(f"convention: expected 'nemo', 'mitgcm' or a "
                             f"dict {{axis: 'left' | 'right'}}, got "
                             f"{convention!r}")
        side = CONVENTIONS[convention]
        sides = {n: ("left" if n == "z" else side) for n in names}
    elif isinstance(convention, dict):
        sides = dict(convention)
        for name, side in sides.items():
            if name not in ("z", "y", "x"):
                raise ValueError(f"convention: {name!r} is not an axis name "
                                 "(z, y, x)")
            if side not in SIDES:
                raise ValueError(f"convention: axis {name!r} takes 'left' or "
                                 f"'right', got {side!r}")
        missing = [n for n in names if n not in sides]
        if missing:
            raise ValueError(f"convention: give the side of every axis, "
                             f"{', '.join(missing)} missing")
    else:
        raise TypeError(f"convention: expected 'nemo', 'mitgcm' or a dict "
                        f"{{axis: 'left' | 'right'}}, got "
                        f"{type(convention).__name__}")
    return tuple(n for n in names if sides[n] == "right")


def check_curvilinear(grid, curvilinear, ndim, velocity):
    """A C-grid on curvilinear nodes: 2-D, its faces' values across them,
    along the grid lines."""
    if grid != "C" or not curvilinear:
        return
    if ndim != 2:
        raise ValueError("grid: a C-grid on a curvilinear grid is 2-D only")
    if velocity != "grid":
        raise ValueError("velocity: a C-grid's faces on a curvilinear grid "
                         "carry the velocity across them, along the grid "
                         "lines: give velocity='grid'")


# --- recognising staggered data in xarray -----------------------------------

AXES = ("z", "y", "x")
CF_AXIS = {"Z": "z", "Y": "y", "X": "x"}
TIME_NAMES = ("time", "t")
COMPONENT_AXIS = {"u": "x", "v": "y", "w": "z"}
# SGRID padding of a centre (face) dimension against its node dimension:
# the side of the nodes ('right' where the extra centre is the first), and
# the centres beyond the node count (cut off; they lie outside the grid).
PADDING = {"low": ("right", 0), "high": ("left", 0), "both": ("right", 1)}


class Layout:
    """Per axis: its face (node) dimension, its centre dimension, the
    side of the faces and how many trailing centres to cut off."""

    def __init__(self):
        self.face, self.centre, self.side, self.cut = {}, {}, {}, {}
        self.alias = {}  # SGRID's edge dimensions: the face or centre dim

    def canonical(self, dim):
        return self.alias.get(dim, dim)

    def add(self, axis, face, centre, side, cut=0):
        self.face[axis], self.centre[axis] = face, centre
        self.side[axis], self.cut[axis] = side, cut


def layout_of(ds, variables):
    """The C-grid layout of the variables, or None when nothing says they
    are staggered."""
    topology = [v for v in ds.variables.values()
                if v.attrs.get("cf_role") == "grid_topology"]
    if topology:
        return _sgrid_layout(topology[0])
    dims = set(ds.dims)
    layout = Layout()
    staggered = [d for d in dims if d in ds.coords
                 and "c_grid_axis_shift" in ds.coords[d].attrs]
    for d in staggered:
        c = ds.coords[d]
        axis = CF_AXIS.get(str(c.attrs.get("axis", "")).upper())
        shift = float(c.attrs["c_grid_axis_shift"])
        if axis is None:
            raise ValueError(f"coords ({d}): a staggered dimension "
                             "(c_grid_axis_shift) needs its axis attribute, "
                             "X, Y or Z")
        if shift not in (-0.5, 0.5):
            raise ValueError(f"coords ({d}): c_grid_axis_shift must be -0.5 "
                             f"or 0.5, got {shift!r}")
        centre = [e for e in dims if e != d and e in ds.coords
                  and CF_AXIS.get(str(ds.coords[e].attrs.get("axis", "")
                                      ).upper()) == axis
                  and not ds.coords[e].attrs.get("c_grid_axis_shift")]
        if len(centre) != 1:
            raise ValueError(f"coords ({d}): expected one centre dimension "
                             f"with axis {axis.upper()} beside it, found "
                             f"{sorted(centre)}")
        layout.add(axis, d, centre[0], "left" if shift < 0 else "right")
    for d in dims:  # MITgcm's names: i and i_g, j and j_g, k and k_l
        base = str(d)[:-2] if str(d).endswith(("_g", "_l")) else None
        if d in staggered or base is None:
            continue
        centre = base if base in dims else base + "_c"
        axis = {"i": "x", "x": "x", "j": "y", "y": "y", "k": "z",
                "z": "z"}.get(base)
        if axis is not None and centre in dims:
            layout.add(axis, d, centre, "left")
    return layout if layout.face else None


def _pairs(text):
    """'centre: node (padding: kind) ...' of SGRID into [(centre, node,
    kind)]."""
    words = str(text).replace("(", " ( ").replace(")", " ) ").split()
    pairs, i = [], 0
    while i < len(words):
        centre = words[i].rstrip(":")
        node = words[i + 1] if i + 1 < len(words) else ""
        i += 2
        kind = "none"
        if i < len(words) and words[i] == "(":
            kind = words[i + 2] if i + 2 < len(words) else ""
            i = words.index(")", i) + 1 if ")" in words[i:] else len(words)
        pairs.append((centre, node, kind))
    return pairs


def _sgrid_layout(topology):
    attrs = topology.attrs
    dim = int(attrs.get("topology_dimension", 2))
    nodes = str(attrs.get("node_dimensions", "")).split()
    key = "face_dimensions" if dim == 2 else "volume_dimensions"
    pairs = _pairs(attrs.get(key, ""))
    if len(nodes) != dim or len(pairs) != dim:
        raise ValueError(f"ds: its SGRID grid topology {topology.name!r} "
                         f"needs {dim} node_dimensions and {key}")
    layout = Layout()
    # SGRID lists the dimensions x first: (x, y) or (x, y, z).
    for axis, (centre, node, kind) in zip(("x", "y", "z"), pairs):
        if kind not in PADDING:
            raise ValueError(
                f"ds: SGRID {key} {centre!r}: padding {kind!r} (centres one "
                "fewer than the nodes, or unknown) is not supported; pad "
                "the centres to one per node first")
        side, cut = PADDING[kind]
        layout.add(axis, node, centre, side, cut)
    # A component's own dimensions (ROMS's xi_u, eta_u): along an axis, a
    # padded one is the centres, one without padding the nodes.
    axis_of = {layout.face[a]: a for a in layout.face}
    edges = (("edge1_dimensions", "edge2_dimensions") if dim == 2 else
             ("face1_dimensions", "face2_dimensions", "face3_dimensions"))
    for name in edges:
        for own, node, kind in _pairs(attrs.get(name, "")):
            if node in axis_of:
                a = axis_of[node]
                layout.alias[own] = layout.face[a] if kind == "none" \
                    else layout.centre[a]
    return layout


def component_dims(layout, argument, variable, time_dim):
    """The variable's dimensions in ([time,] [z,] y, x) order, for a
    component on the faces of its own axis and at the centres of the
    others; ValueError naming the argument otherwise."""
    own = COMPONENT_AXIS[argument]
    axes = [a for a in AXES if a in layout.face]
    want = {a: layout.face[a] if a == own else layout.centre[a] for a in axes}
    expected = ([time_dim] if time_dim else []) + [want[a] for a in axes]
    own_names = {layout.canonical(d): d for d in variable.dims}
    if sorted(map(str, own_names)) != sorted(map(str, expected)) or len(
            own_names) != len(variable.dims):
        raise ValueError(
            f"{argument}: on a C-grid it lies on the {own} faces, with "
            f"dimensions {expected} (in any order), got {list(variable.dims)}")
    return tuple(own_names[d] for d in expected)


def cut_centres(layout, argument, variable, sizes):
    """The variable with the centres past the grid's nodes cut off, after
    each centre dimension's length is checked against the nodes'."""
    own = COMPONENT_AXIS[argument]
    cut = {}
    for axis, canonical in layout.centre.items():
        centre = next((d for d in variable.dims
                       if layout.canonical(d) == canonical), None)
        if axis == own or centre is None:
            continue
        n = sizes[layout.face[axis]]
        extra = layout.cut[axis]
        if variable.sizes[centre] != n + extra:
            raise ValueError(
                f"{argument}: dimension {centre!r} has "
                f"{variable.sizes[centre]} centres for {n} faces along "
                f"{axis}; this layout needs {n + extra} (one per face"
                f"{', and one more' if extra else ''})")
        if extra:
            cut[centre] = slice(0, n)
    return variable.isel(cut) if cut else variable


def convention_of(layout, names):
    return {a: layout.side[a] for a in names}


def time_dim_of(variables):
    for v in variables.values():
        for d in v.dims:
            if str(d).lower() in TIME_NAMES:
                return d
    return None


def face_values(ds, layout, axis):
    """The coordinates of an axis' faces: its face dimension's coordinate
    variable, or node indices when it has none."""
    d = layout.face[axis]
    if d in ds.coords and ds.coords[d].ndim == 1:
        values = np.asarray(ds.coords[d].values)
        if values.dtype.kind in "iuf":
            return values.astype(np.float64)
    return np.arange(ds.sizes[d], dtype=np.float64)


def c_grid_field(cls, ds, variables, layout, options):
    """The Field of staggered xarray variables: each component transposed
    from its own dimensions into ([time,] [z,] y, x), the centres past the
    nodes cut off, the faces' coordinates as the axes."""
    from . import _field_model
    from ._sources import XarraySource
    from ._times import seconds

    time_dim = time_dim_of(variables)
    names = [a for a in AXES if a in layout.face]
    sizes = {layout.face[a]: ds.sizes[layout.face[a]] for a in names}
    sources = []
    for argument, variable in variables.items():
        dims = component_dims(layout, argument, variable, time_dim)
        if any(layout.canonical(d) in sizes and variable.sizes[d]
               != sizes[layout.canonical(d)] for d in dims):
            raise ValueError(f"{argument}: its face dimension's length is "
                             f"not the nodes' ({sizes})")
        variable = cut_centres(layout, argument, variable, sizes)
        sources.append(XarraySource(argument, variable, dims, time_dim))
    times = None
    if time_dim is not None:
        values = ds[time_dim].values if time_dim in ds.coords else np.arange(
            ds.sizes[time_dim], dtype=np.float64)
        times = seconds("times", values) if values.dtype.kind == "M" \
            else values
    coords = tuple(face_values(ds, layout, a) for a in names)
    roles = {a: layout.face[a] for a in names}
    mesh, found = _field_model.detect(ds, roles, variables, coords[-1],
                                      options["mesh"])
    if options["periodic"] is None:
        options["periodic"] = found
    if options["z_positive"] is None:
        options["z_positive"] = _field_model.cf_positive(ds, roles)
    options["mesh"] = mesh
    return cls(*sources, times=times, coords=coords, grid="C",
               convention=convention_of(layout, names), **options)
