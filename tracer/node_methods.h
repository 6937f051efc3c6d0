// The methods of ft_advect, in one table: each one's code, its name, and
// how its step size is controlled, which says which fields of
// ft_advect_params it reads and how they are checked (check_advect_params,
// advect.cpp); ft_advect_method_info hands the rows to callers (the Python
// package takes its methods from it). The stepper policy of each row
// (stepper_*.h) is listed in the same order in node_passes.h
// (NodeSteppers), where a check at compile time holds the two lists to
// each other, and the lanes' dispatch is derived from that list. A new
// method is thus its stepper file, its row here and its entry there.
#ifndef FLOWTRACE_NODE_METHODS_H
#define FLOWTRACE_NODE_METHODS_H

#include <cstddef>
#include <cstdint>

#include "flowtrace_fields.h"

namespace flowtrace_internal {

// The header's FT_STEP_ codes (ft_advect_method_info gives them).
enum class StepControl : int32_t {
    fixed = FT_STEP_FIXED,              // dt throughout (landing aside)
    velocity_difference = FT_STEP_HEUN, // Heun's rule: tol (> 0), dt_min; the step only shrinks
    error_norm = FT_STEP_ERROR_NORM,    // an embedded pair: rtol, atol (not both 0), dt_min, dt_max
};

struct NodeMethod {
    int32_t code;        // ft_advect_params.method
    const char *name;    // as the Python package spells it
    StepControl control;
};

constexpr NodeMethod node_methods[] = {
    {FT_EULER, "euler", StepControl::fixed},
    {FT_RK4, "rk4", StepControl::fixed},
    {FT_HEUN, "heun", StepControl::velocity_difference},
    {FT_RK45, "rk45", StepControl::error_norm},
};

constexpr size_t node_method_count = sizeof(node_methods) / sizeof(node_methods[0]);

// The row of a method code; null when no method has it.
constexpr const NodeMethod *node_method(int32_t code)
{
    for (const NodeMethod &m : node_methods)
        if (m.code == code) return &m;
    return nullptr;
}

// The stepper policies of the lanes, one per row of node_methods and in
// its order (node_passes.h lists them): each names its row by its code.
template <class... Steppers>
struct StepperList {
    static constexpr bool matches_methods()
    {
        constexpr int32_t codes[] = {Steppers::code...};
        if (sizeof...(Steppers) != node_method_count) return false;
        for (size_t i = 0; i < node_method_count; ++i)
            if (codes[i] != node_methods[i].code) return false;
        return true;
    }
};

}  // namespace flowtrace_internal

#endif
