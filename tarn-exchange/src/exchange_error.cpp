/*
 * Turns the alternative held by an ExchangeError into text and a general error kind. message() and
 * diagnostic() visit the variant with one lambda per alternative, so a new alternative does not
 * compile until both handle it. kind() tests for two alternatives by name, so a new one silently
 * becomes InvalidInput. Conversion to tarn::Error takes the text of message(), while streaming
 * prints diagnostic().
 */
#include "tarn/exchange/exchange_error.hpp"

#include <ostream>

#include "tarn/base/text.hpp"

namespace tarn_exchange {
namespace {

// Joins lambdas into one callable. Without the using-declaration, the call operators inherited
// from different bases would be ambiguous.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

std::string ExchangeError::message() const {
  using tarn::text::decimal;
  // std::visit needs the same return type from every lambda, so the fixed texts are wrapped in
  // std::string.
  return std::visit(
      Overloaded{
          [](const Tile& e) { return "logical tile " + decimal(e.logical) + " is out of range"; },
          [](const DuplicateTile&) { return std::string("exchange endpoints must be distinct"); },
          [](const Count& e) {
            return "exchange count " + decimal(e.count) + " is outside 1..=" + decimal(kMaxExchangeCount);
          },
          [](const ReceiverSet&) { return std::string("invalid multicast receiver set"); },
          [](const Schedule& e) { return "exchange schedule is not encodable: " + std::string(e.reason); },
          [](const Address& e) { return "tile address " + tarn::text::hex_address(e.address) + " is not encodable"; },
          [](const HostPacket&) { return std::string("host exchange address or length is not encodable"); },
      },
      value);
}

tarn::ErrorKind ExchangeError::kind() const noexcept {
  if (std::holds_alternative<Tile>(value) || std::holds_alternative<Count>(value)) return tarn::ErrorKind::OutOfRange;
  return tarn::ErrorKind::InvalidInput;
}

std::string ExchangeError::diagnostic() const {
  using tarn::text::decimal;
  // The address is decimal here, where message() uses hex_address: Address{16} gives Address(16).
  // The reason is quoted without escaping.
  return std::visit(Overloaded{
                        [](const Tile& e) { return "Tile(" + decimal(e.logical) + ")"; },
                        [](const DuplicateTile&) { return std::string("DuplicateTile"); },
                        [](const Count& e) { return "Count(" + decimal(e.count) + ")"; },
                        [](const ReceiverSet&) { return std::string("ReceiverSet"); },
                        [](const Schedule& e) { return "Schedule(\"" + std::string(e.reason) + "\")"; },
                        [](const Address& e) { return "Address(" + decimal(e.address) + ")"; },
                        [](const HostPacket&) { return std::string("HostPacket"); },
                    },
                    value);
}

std::ostream& operator<<(std::ostream& out, const ExchangeError& error) { return out << error.diagnostic(); }

}  // namespace tarn_exchange
