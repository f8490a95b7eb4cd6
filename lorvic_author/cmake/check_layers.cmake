# The layers of lorvic_author for cmake/layer_check.cmake. Run as
# `cmake -DLIB_DIR=... -P check_layers.cmake`.
cmake_minimum_required(VERSION 3.25)
set(prefix lorvic_author)
# The layers and what each may use besides itself (the engine and the JSON
# library lie below them all):
set(uses_documents lorvic_cuda_engine canonical_json)
set(uses_script documents lorvic_cuda_engine canonical_json)
set(uses_run documents lorvic_cuda_engine canonical_json)
set(uses_walkforward run script documents lorvic_cuda_engine canonical_json)
set(uses_checks walkforward run script documents lorvic_cuda_engine canonical_json)
set(uses_report walkforward run script documents lorvic_cuda_engine canonical_json)
set(uses_commands run script documents lorvic_cuda_engine canonical_json)
set(layers documents script run walkforward checks report commands)
# The layer of each public header.
set(public_documents output.h params_check.h results_format.h run_document.h option_values.h
  input_bounds.h return_statistics.h deflated_sharpe.h markets_document.h market_files.h
  repeated_sum.h pbo.h)
set(public_script script_file.h script_errors.h script_reading.h script_mistakes.h)
set(public_run run_engine.h equity_curve.h progress.h out_of_sample.h bar_periods.h
  marked_returns.h)
set(public_walkforward walkforward.h walkforward_document.h walkforward_markets.h)
set(public_checks merge_command.h verify_command.h markets_checks.h walkforward_verify.h)
set(public_report report.h report_command.h markets_report.h walkforward_report.h)
set(public_commands commands.h markets.h)

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/layer_check.cmake)
