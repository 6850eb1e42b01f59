// Overload{...}: a visitor built from lambdas, for std::visit over command variants.
#pragma once

namespace norvix::cli {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace norvix::cli
