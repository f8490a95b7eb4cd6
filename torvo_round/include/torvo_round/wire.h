// The fixed strings of the round's documents, as they appear on the wire:
// schema ids, the backend, the replay's authority, the failed-closed error
// code, the identifier prefixes and the seal members. The slice runner
// writes them, the verifier and the merge compare with them; a string is
// typed out here only. Constants only; no code.
#pragma once

#include <string_view>

namespace torvo_round {

// Schema ids.
inline constexpr std::string_view kResponseSchema = "vantrel.torvo_grid_slice_cli_response.v1";
inline constexpr std::string_view kReceiptSchema = "vantrel.torvo_grid_slice_execution_receipt.v1";
inline constexpr std::string_view kRoundResultSchema = "vantrel.torvo_grid_round_result.v1";
inline constexpr std::string_view kVerdictSchema = "vantrel.torvo_grid_holdout_verdict.v1";
inline constexpr std::string_view kVerdictErrorSchema =
    "vantrel.torvo_grid_holdout_verdict_cli_error.v1";

// The receipt's "backend" object and the authority of its CPU replay.
inline constexpr std::string_view kBackendKind = "rust_cpu";
inline constexpr std::string_view kBackendEngine = "lorvic_cuda_engine";
inline constexpr std::string_view kKernelId = "rust_cpu_reference_candidate_range_v1";
inline constexpr std::string_view kReplayAuthority = "rust_cpu_reference";

// The "error"."code" of every failed-closed response.
inline constexpr std::string_view kFailedClosedCode = "torvo_grid_slice_failed_closed";
// ... and of the verdict program's failed-closed document.
inline constexpr std::string_view kVerdictFailedClosedCode = "torvo_grid_verdict_failed_closed";

// A candidate record is sealed by this member: the SHA-256 of the record's
// canonical text without it.
inline constexpr std::string_view kCandidateFingerprintMember = "candidateFingerprintSha256";

// A receipt is sealed by "receiptFingerprintSha256" and named "executionId"
// = kExecutionIdPrefix + the fingerprint's first 20 digits, upper-cased.
inline constexpr std::string_view kExecutionIdPrefix = "TGSX-";
inline constexpr std::string_view kReceiptFingerprintMember = "receiptFingerprintSha256";
inline constexpr std::string_view kExecutionIdMember = "executionId";

// A round result likewise, by "roundResultFingerprintSha256" and "roundResultId".
inline constexpr std::string_view kRoundResultIdPrefix = "TGRX-";
inline constexpr std::string_view kRoundResultFingerprintMember = "roundResultFingerprintSha256";
inline constexpr std::string_view kRoundResultIdMember = "roundResultId";

// A holdout verdict likewise, by "verdictFingerprintSha256" and "verdictId".
inline constexpr std::string_view kVerdictIdPrefix = "TGVX-";
inline constexpr std::string_view kVerdictFingerprintMember = "verdictFingerprintSha256";
inline constexpr std::string_view kVerdictIdMember = "verdictId";

}  // namespace torvo_round
