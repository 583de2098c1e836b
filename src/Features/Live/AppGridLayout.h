#pragma once

// How many columns the live grid gives its tiles: every column count is tried and the arrangement
// whose cells come closest to a 1.6 : 1 landscape shape wins, with a penalty per empty cell and
// one for a lopsided arrangement. Pure; any thread.
namespace AppGridLayout {

inline constexpr double TargetAspect = 1.6;
inline constexpr double EmptyCellWeight = 0.12;
inline constexpr double BalanceWeight = 0.04;

struct Result
{
    int cols = 1;
    int rows = 1;
    friend bool operator==(const Result&, const Result&) = default;
};

// `width` and `height`: the area the grid may use. Fewer than 2 tiles give one cell whatever the
// size; a size where no arrangement has a positive cell gives `count` columns in one row. Among
// equal scores the fewest columns win.
Result compute(int count, double width, double height);

}
