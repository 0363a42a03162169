/*
 * Hands the rows to the steps that need them, and throws when the source holds only statistics.
 */
#include "basis_statistics.hpp"

#include <stdexcept>

namespace lumora {

RowData RowsOf(const BasisStatistics& data) {
  const auto* rows = dynamic_cast<const RowBasisStatistics*>(&data);
  if (rows == nullptr) {
    throw std::logic_error("this step needs the rows of the basis, not only its statistics");
  }
  return rows->Rows();
}

}  // namespace lumora
