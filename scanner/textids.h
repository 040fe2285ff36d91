#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::scanner {

// Texts mapped to ids (ints from 0), for many lookups of texts met again and
// again: the texts lie one after the other in one block and are found
// through one array of slots, so a lookup reads a slot and the text, and
// adding one allocates nothing but when a block grows.
class TextIds
{
public:
    // The text's id, or -1 when it has none.
    int find(std::string_view text) const { return find(text, hashOf(text)); }

    // Gives a text without an id the next id, which it returns.
    int add(std::string_view text) { return add(text, hashOf(text)); }

    // The text's id; a text without one is given the next id, and `added`
    // set. The text is hashed once.
    int idOf(std::string_view text, bool *added)
    {
        const uint32_t hash = hashOf(text);
        const int id = find(text, hash);
        *added = id < 0;
        return id >= 0 ? id : add(text, hash);
    }

    size_t size() const { return m_entries.size(); }
    // The text of an id.
    std::string_view text(int id) const
    {
        const Entry &entry = m_entries[size_t(id)];
        return std::string_view(m_texts.data() + entry.offset, entry.length);
    }
    // The bytes of all texts.
    size_t textBytes() const { return m_texts.size(); }

    // Forgets every text; the room stays.
    void clear()
    {
        if (m_entries.empty())
            return;
        m_entries.clear();
        m_texts.clear();
        for (Slot &slot : m_slots)
            slot = Slot();
    }

private:
    struct Slot
    {
        uint32_t hash = 0;
        uint32_t entry = 0; // the entry's place + 1; 0 for an empty slot
    };
    struct Entry
    {
        size_t offset;
        size_t length;
    };

    int find(std::string_view text, uint32_t hash) const
    {
        if (m_entries.empty())
            return -1;
        for (size_t at = hash & m_mask;; at = (at + 1) & m_mask) {
            const Slot &slot = m_slots[at];
            if (slot.entry == 0)
                return -1;
            if (slot.hash == hash) {
                const Entry &entry = m_entries[slot.entry - 1];
                if (std::string_view(m_texts.data() + entry.offset, entry.length) == text)
                    return int(slot.entry - 1);
            }
        }
    }

    int add(std::string_view text, uint32_t hash)
    {
        if (2 * (m_entries.size() + 1) > m_slots.size())
            grow();
        m_entries.push_back(Entry { m_texts.size(), text.size() });
        m_texts.append(text.data(), text.size());
        place(hash, uint32_t(m_entries.size()));
        return int(m_entries.size() - 1);
    }

    static uint32_t hashOf(std::string_view text)
    {
        const size_t hash = std::hash<std::string_view>()(text);
        return uint32_t(hash ^ (uint64_t(hash) >> 32));
    }

    void place(uint32_t hash, uint32_t entry)
    {
        size_t at = hash & m_mask;
        while (m_slots[at].entry != 0)
            at = (at + 1) & m_mask;
        m_slots[at] = Slot { hash, entry };
    }

    void grow()
    {
        const size_t size = m_slots.empty() ? 1024 : 2 * m_slots.size();
        m_slots.assign(size, Slot());
        m_mask = size - 1;
        for (size_t e = 0; e < m_entries.size(); ++e) {
            const Entry &entry = m_entries[e];
            place(hashOf(std::string_view(m_texts.data() + entry.offset, entry.length)), uint32_t(e + 1));
        }
    }

    std::vector<Slot> m_slots;
    std::vector<Entry> m_entries;
    std::string m_texts;
    size_t m_mask = 0;
};

} // namespace kv::scanner
