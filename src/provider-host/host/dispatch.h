#pragma once
// Frame dispatch: the four inbound frame kinds, the handshake, and the
// routing of requests to their route families.

#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "provider-host/host/host_state.h"
#include "provider-host/host/replies.h"
#include "support/json/frame.h"

namespace qor::host {

// What the host loop writes for one dispatched frame.
struct DispatchOutcome {
  struct Response { Value payload; };
  // A response whose payload is already written as compact JSON text:
  // `payload_head`, then `payload_rest` when set, a text shared with a cache
  // that never changes it once shared (so it is written without a copy).
  struct TextResponse {
    std::string payload_head;
    std::shared_ptr<const std::string> payload_rest;
  };
  struct ProtocolError { Value payload; };
  struct ResponseAndEvent { std::string event_frame_id; Value event_payload; Value response_payload; };
  // Checkpoint the journal, write the response, end the loop normally.
  struct Shutdown { Value payload; };
  std::variant<Response, ProtocolError, ResponseAndEvent, Shutdown, TextResponse> value;
};

using DispatchResult = std::expected<DispatchOutcome, HostError>;

// {"code": code}: the bare payload of protocol errors and of the dispatcher's
// own refusals.
Value bare_code(std::string_view code);

// The answer to a frame that passed the frame checks.
DispatchResult dispatch_frame(const ProviderHostState& state, const support::json::InboundFrame& frame);

// The handshake reply: contractVersion, supportedContractVersions,
// providerBuildId, providerInstanceId, downloadIngest.
Value handshake_reply(const ProviderHostState& state);

}  // namespace qor::host
