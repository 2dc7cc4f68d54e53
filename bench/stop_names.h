#pragma once

// The solver's ends by name, as the accuracy tools print them.

#include "core/calib/lev_marq.h"

inline const char* endName(LevMarq::Stop s)
{
    switch (s) {
    case LevMarq::Stop::Converged:
        return "Converged";
    case LevMarq::Stop::IterationLimit:
        return "IterationLimit";
    case LevMarq::Stop::NoDescent:
        return "NoDescent";
    case LevMarq::Stop::Stalled:
        return "Stalled";
    case LevMarq::Stop::AlongFreeDirection:
        return "AlongFreeDirection";
    }
    return "?";
}
