#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kv::scanner {

// Values worked out per tree node for the page being parsed, in one block of
// slots: no allocation per entry, and emptied for the next page without
// freeing anything, its room kept. Nodes are looked up by address.
template<typename Value> class NodeMap
{
public:
    // The node's value, or nullptr when it has none.
    const Value *find(const void *node) const
    {
        if (m_count == 0)
            return nullptr;
        for (size_t at = slotOf(node);; at = (at + 1) & m_mask) {
            const Slot &slot = m_slots[at];
            if (slot.node == node)
                return &slot.value;
            if (!slot.node)
                return nullptr;
        }
    }

    // Gives a node without a value its value.
    void insert(const void *node, const Value &value)
    {
        if (2 * (m_count + 1) > m_slots.size())
            grow();
        size_t at = slotOf(node);
        while (m_slots[at].node)
            at = (at + 1) & m_mask;
        m_slots[at].node = node;
        m_slots[at].value = value;
        ++m_count;
    }

    void clear()
    {
        if (m_count == 0)
            return;
        for (Slot &slot : m_slots)
            slot.node = nullptr;
        m_count = 0;
    }

    size_t size() const { return m_count; }

private:
    struct Slot
    {
        const void *node = nullptr;
        Value value {};
    };

    size_t slotOf(const void *node) const
    {
        // Nodes lie at least 16 bytes apart; Fibonacci hashing spreads the rest.
        const auto bits = (reinterpret_cast<std::uintptr_t>(node) >> 4) * UINT64_C(0x9E3779B97F4A7C15);
        return size_t(bits >> m_shift) & m_mask;
    }

    void grow()
    {
        std::vector<Slot> old = std::move(m_slots);
        const size_t size = old.empty() ? 1024 : 2 * old.size();
        m_slots.assign(size, Slot());
        m_mask = size - 1;
        m_shift = 64;
        for (size_t s = size; s > 1; s >>= 1)
            --m_shift;
        m_count = 0;
        for (const Slot &slot : old) {
            if (slot.node)
                insert(slot.node, slot.value);
        }
    }

    std::vector<Slot> m_slots;
    size_t m_mask = 0;
    int m_shift = 64;
    size_t m_count = 0;
};

} // namespace kv::scanner
