// The literal transcription of ft_ftle (flowtrace_ftle.h), same signature;
// for valid arguments only.
#ifndef GRIDKERNELS_FTLE_REFERENCE_H
#define GRIDKERNELS_FTLE_REFERENCE_H

#include "flowtrace_ftle.h"

namespace reference {

gk_status ftle(const ft_seed_grid *grid, double delta, const double *positions,
               const uint8_t *reached, double duration, double *sigma, const gk_options *options);

}  // namespace reference

#endif
