#include "fit_observer.hpp"

#include <cstdio>

namespace lumora {

bool FitObserver::ContinueAfter(const IterationFigures& /*figures*/) { return true; }

void FitObserver::Warn(const std::string& line) { std::fputs(line.c_str(), stdout); }

}  // namespace lumora
