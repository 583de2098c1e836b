#include "AppGridLayout.h"

#include <cmath>
#include <limits>

namespace AppGridLayout {

Result compute(int count, double width, double height)
{
    if (count < 2)
        return { 1, 1 };
    double bestScore = std::numeric_limits<double>::max();
    Result best { count, 1 };
    for (int c = 1; c <= count; ++c) {
        const int r = int(std::ceil(double(count) / double(c)));
        const double cellWidth = width / c;
        const double cellHeight = height / r;
        // "Not greater than 0" also catches NaN.
        if (!(cellWidth > 0) || !(cellHeight > 0))
            continue;
        const double score = std::abs(std::log((cellWidth / cellHeight) / TargetAspect))
            + EmptyCellWeight * (c * r - count) + BalanceWeight * std::abs(c - r);
        if (score < bestScore) {
            bestScore = score;
            best = { c, r };
        }
    }
    return best;
}

}
