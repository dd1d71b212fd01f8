// Everything that can go wrong when tiles are addressed or exchange code is
// encoded, with the display texts that callers see.
//
//   tarn_exchange::ExchangeError error{tarn_exchange::ExchangeError::Tile{1472}};
//   error.message();     // "logical tile 1472 is out of range"
//   error.diagnostic();  // "Tile(1472)"
//   tarn::Error general = error;  // keeps the display text; kind OutOfRange
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>

#include "tarn/base/error.hpp"

namespace tarn_exchange {

// The largest number of words one exchange may move.
inline constexpr std::uint32_t kMaxExchangeCount = 4148;

struct ExchangeError {
  struct Tile {
    std::uint16_t logical{};
    friend bool operator==(const Tile&, const Tile&) = default;
  };
  struct DuplicateTile {
    friend bool operator==(const DuplicateTile&, const DuplicateTile&) = default;
  };
  struct Count {
    std::uint32_t count{};
    friend bool operator==(const Count&, const Count&) = default;
  };
  struct ReceiverSet {
    friend bool operator==(const ReceiverSet&, const ReceiverSet&) = default;
  };
  struct Schedule {
    std::string_view reason;  // a static text
    friend bool operator==(const Schedule&, const Schedule&) = default;
  };
  struct Address {
    std::uint32_t address{};
    friend bool operator==(const Address&, const Address&) = default;
  };
  struct HostPacket {
    friend bool operator==(const HostPacket&, const HostPacket&) = default;
  };

  std::variant<Tile, DuplicateTile, Count, ReceiverSet, Schedule, Address, HostPacket> value;

  // The display text, e.g. "exchange count 0 is outside 1..=4148".
  [[nodiscard]] std::string message() const;
  // The variant name with its payload, e.g. Tile(7), Count(0), Schedule("why").
  [[nodiscard]] std::string diagnostic() const;

  // Out of range for a tile beyond the card or a count outside 1..=4148;
  // invalid input for the rest.
  [[nodiscard]] tarn::ErrorKind kind() const noexcept;

  // An exchange error is an error in the general sense; its message is the
  // display text.
  operator tarn::Error() const { return tarn::Error(kind(), message()); }  // NOLINT(google-explicit-constructor)

  friend bool operator==(const ExchangeError&, const ExchangeError&) = default;
};

std::ostream& operator<<(std::ostream& out, const ExchangeError& error);

}  // namespace tarn_exchange
