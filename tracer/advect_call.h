// The node-field advection as the library's own calls make it: the checks
// of a field and of the parameters, and the advection of checked arrays
// (ft_advect is these behind its argument checks; ft_flow_map calls them
// directly on the particles it placed). Internal to the library.
#ifndef FLOWTRACE_ADVECT_CALL_H
#define FLOWTRACE_ADVECT_CALL_H

#include <cstdint>
#include <memory>
#include <vector>

#include "call_setup.h"
#include "node_field.h"

namespace flowtrace_internal {

// Checks a field and fills `f`; GK_ERR_ARGUMENT when it is invalid.
// need_data: the snapshot pointers must be given (a call with particles or
// points); has_state: a window short of the whole series is allowed;
// model: the call's field model (gk_options.field_model), null for flat.
gk_status check_node_field(const ft_node_field *in, const ft_field_model *model, bool need_data,
                           bool has_state, NodeField &f);

// Reads a field model (null: flat, none periodic) into f, whose axes and
// corners are checked already (in: the field as given); false when it is
// invalid for this field.
bool apply_model(const ft_field_model *model, NodeField &f, const ft_node_field &in);

// Reads the curvilinear nodes of a model (its fourth version) into f, whose
// axes are checked already; false when they are invalid for this field
// (curvilinear_grid.cpp). Without nodes, f is left as it is.
bool read_curvilinear(const ft_field_model &m, NodeField &f, const ft_node_field &in);

// What a call's coarse lookup of curvilinear cells lives in, for the call.
struct CellLookupStore {
    CellLookup lookup{};
    std::vector<uint64_t> start, cells;
};

// Builds the coarse lookup of f's curvilinear grid and points
// f.curvi.lookup at it, returning what holds it (held on the heap, out of
// the stack the call's threads share with the lanes); without the memory
// for it (or for a grid that does not fit buckets) the lookup stays null
// and the lanes search cells without it, to the same cells.
std::unique_ptr<CellLookupStore> build_cell_lookup(NodeField &f);

// Fills f with the cell field of a model whose `cells` is set (the call's
// field NULL); GK_ERR_ARGUMENT when there is none, or when it or the rest
// of the model is invalid (cell_field_kind.cpp).
gk_status check_cell_kind(const ft_field_model *model, bool need_data, NodeField &f);

// Checks ft_advect's parameters and fills `s`: the method's row of
// node_methods (node_methods.h) says which of them it reads.
gk_status check_advect_params(const ft_advect_params *p, AdvectScalars &s);

// The arrays of one advection, as ft_advect documents them.
struct AdvectArrays {
    double *positions, *times;
    uint8_t *reasons;
    uint64_t n;
    ft_advect_state *state;        // null: every particle fresh
    const ft_advect_paths *paths;  // null: no trajectories
};

// Advects the particles of checked arrays on a checked field, with the
// threads, vector path, cancel flag, progress counter and team of setup:
// GK_ERR_UNSUPPORTED when the vector path is missing, GK_CANCELLED when
// the flag is set before the call or seen during it, GK_ERR_THREADS when
// the threads could not be started (nothing written), GK_OK otherwise.
gk_status advect_particles(const NodeField &f, const AdvectScalars &s, const AdvectArrays &a,
                           const gridkernels_internal::CallSetup &setup);

}  // namespace flowtrace_internal

#endif
