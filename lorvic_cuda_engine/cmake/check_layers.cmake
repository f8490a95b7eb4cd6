# The engine's layers for cmake/layer_check.cmake. Run as
# `cmake -DLIB_DIR=... -P check_layers.cmake`.
cmake_minimum_required(VERSION 3.25)
set(prefix lorvic_cuda_engine)
#
# The layers and what each may use besides itself (canonical_json is the
# JSON library below the engine):
set(uses_core "")
set(uses_io core canonical_json)
set(uses_script core canonical_json)
set(uses_indicators core)
set(uses_conditions indicators core)
set(uses_backtest conditions indicators core)
set(uses_sweep script core canonical_json)
set(layers core io script indicators conditions backtest sweep)
# The layer of each public header.
set(public_core model.h parallel.h index_ranges.h exact_math.h)
set(public_io bar_json.h metrics_json.h training_market_profile.h bars_file.h timestamps.h
  numbers.h)
set(public_script named_binding.h parser.h)
set(public_indicators indicators.h)
set(public_conditions conditions.h atom_reading.h)
set(public_backtest backtest.h backtest_session.h cpu.h)
set(public_sweep sweep.h sweep_parallel.h selection.h)

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/layer_check.cmake)
