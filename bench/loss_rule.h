// Random loss on loopback for the call benchmark: an nftables rule that drops a share of
// the UDP datagrams to a range of ports, each way (every datagram on loopback passes the
// output hook once), installed for a run and removed after it. Root only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvane::bench {

class LossRule {
public:
    // The rule, or nullopt with *why set (not root, no nft, the kernel refused it).
    static std::optional<LossRule> Install(int percent, int firstPort, int lastPort, std::string* why);
    LossRule(LossRule&& other) noexcept;
    LossRule& operator=(LossRule&&) = delete;
    ~LossRule();

    struct Counts {
        std::uint64_t matched = 0;  // datagrams to the ports
        std::uint64_t dropped = 0;
    };
    std::optional<Counts> Read() const;

private:
    explicit LossRule(std::string table) : m_table(std::move(table)) {}
    std::string m_table;  // empty once moved from
};

}  // namespace korvane::bench
