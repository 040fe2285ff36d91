#pragma once

#include <algorithm>

// The median of a benchmark's figures: the middle one, or the mean of the
// two in the middle of an even number of them; 0 of none.
template<typename Values> double median(Values values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}
