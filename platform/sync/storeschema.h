#pragma once

#include <vector>

namespace kv::platform {

// The synchronisation store's tables and the path that brings an older store
// up to them, for each back end. Both keep the same tables under the same
// version numbers; a back end writes a few of them its own way and has
// upgrades of its own, and every statement both run is written once.
class StoreSchema
{
public:
    // The schema's version, kept in storeVersion. A store of an older version
    // is upgraded at start; one of a newer version is refused.
    static constexpr int version = 6;

    static const StoreSchema &sqlite();
    static const StoreSchema &postgres();

    // Run first in the schema's transaction, so that processes that start
    // together create the schema one after the other; nullptr where the
    // transaction alone sees to that.
    const char *lock() const { return m_lock; }
    // The statements that bring a store of version `from` (0: a new one) up
    // to this version, in order.
    std::vector<const char *> upgrade(int from) const;

private:
    // Statements for a store whose version is at least `from` and below
    // `below`.
    struct Step
    {
        int from;
        int below;
        std::vector<const char *> statements;
    };

    StoreSchema(const char *lock, std::vector<Step> steps);

    const char *m_lock;
    std::vector<Step> m_steps;
};

} // namespace kv::platform
