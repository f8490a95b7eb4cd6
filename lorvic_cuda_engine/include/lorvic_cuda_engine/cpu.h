// The CPU reference engine as one header: technical indicators, condition
// evaluation, signal exits and the bar-by-bar backtest.
#pragma once

#include "lorvic_cuda_engine/backtest.h"
#include "lorvic_cuda_engine/conditions.h"
#include "lorvic_cuda_engine/indicators.h"
