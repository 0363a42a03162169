// The Lumora estimator: sparse Bayesian linear models fitted by the fast
// marginal-likelihood algorithm of Tipping and Faul (2003).
//
// Model: t = Φw + ε with an independent prior w_i ~ N(0, α_i⁻¹) on every weight.
// Gaussian targets have noise ε ~ N(0, β⁻¹I); Bernoulli targets use a logistic
// link and a Laplace approximation of the weight posterior. The fit starts from
// one basis function and, per iteration, takes the single re-estimation,
// deletion or addition of a basis function that raises the log marginal
// likelihood most, updating the posterior incrementally.
#ifndef VANDREL_CORE_LUMORA_HPP
#define VANDREL_CORE_LUMORA_HPP

#include <armadillo>
#include <cstdint>
#include <optional>

#include "../laplace/likelihood.hpp"
#include "basis_statistics.hpp"
#include "errors.hpp"
#include "fit_counts.hpp"
#include "fit_observer.hpp"
#include "fit_schedule.hpp"
#include "growing_columns.hpp"

namespace lumora {

static_assert(sizeof(arma::uword) == 8, "Lumora needs Armadillo with 64-bit indices");

enum class Action : std::int32_t {
  NoAction = 0,
  Reestimate = 1,
  Add = 2,
  Delete = 3,
  Terminate = 4,
  NoiseUpdate = 5,
  AlignmentDeferred = 6,
  // Schedule::Fast: a joint polish of the relevant precisions (and the noise)
  // followed by a rebuild.
  Polish = 7
};

// Per-candidate action codes of one iteration (values of Action).
using ActionCodes = arma::Col<arma::sword>;

class Lumora {
 public:
  // Working state of one fit. Per-position data (alpha, mu, rows and columns of
  // sigma, columns of phi, basis_t_phi and weighted_basis_t_phi) follows the
  // order of relevant_idx; per-candidate data has one entry per basis column.
  // Gaussian fits keep only BᵀΦ and scale by β inside the products, so their
  // weighted_basis_t_phi stays empty; Bernoulli fits keep Bᵀdiag(w)Φ there.
  // phi and basis_t_phi may be views of the front columns of phi_store and
  // basis_t_phi_store, which let them grow without copying (growing_columns.hpp).
  // A fit on Gram statistics holds no rows: its phi is 0×M.
  struct ModelState {
    arma::vec alpha;
    arma::mat sigma;
    arma::vec mu;
    arma::vec sparsity_S;
    arma::vec quality_Q;
    arma::vec sparsity_s;
    arma::vec quality_q;
    arma::mat basis_t_phi;
    arma::mat weighted_basis_t_phi;
    arma::mat phi;
    double beta = 0.0;
    arma::vec logistic_weights;
    arma::uvec relevant_idx;
    arma::vec theta;
    arma::uvec deferred_partner_idx;
    arma::uvec deferred_idx;
    ColumnStore phi_store;
    ColumnStore basis_t_phi_store;
    // Bernoulli: rebuilds so far, and those whose mode came from L-BFGS.
    std::int32_t mode_searches = 0;
    std::int32_t lbfgs_mode_searches = 0;
  };

  // Everything ComputeFullStatistics derives from scratch for one relevant set.
  struct FullStatisticsResult {
    arma::vec mu;
    arma::mat sigma;
    arma::vec sparsity_S;
    arma::vec quality_Q;
    arma::vec sparsity_s;
    arma::vec quality_q;
    arma::vec theta;
    arma::mat weighted_basis_t_phi;
    arma::vec logistic_weights;
    double log_marginal_likelihood = 0.0;
    arma::vec gamma;
    bool used_lbfgs = false;  // Bernoulli: the mode search fell back to L-BFGS
    // Bernoulli: L fell below rebuild_floor, and only it and γ were computed.
    bool below_floor = false;
  };

  // The action an iteration takes, as the selection and the termination rule
  // leave it: candidate `index` (at `position` in relevant_idx when it is
  // relevant), its gain ΔL and the re-estimated α̃ = s²/θ it would take.
  struct ActionChoice {
    Action action = Action::NoAction;
    arma::uword index = 0;
    arma::uword position = 0;
    double gain = 0.0;
    double new_alpha = 0.0;
  };

  explicit Lumora(Likelihood likelihood = Likelihood::Gaussian, std::int32_t iterations = 1000,
                  bool use_bias = false, bool verbose = false, bool prioritize_addition = false,
                  bool prioritize_deletion = true, bool fixed_noise = false,
                  std::optional<double> noise_std = std::nullopt);
  virtual ~Lumora() = default;

  // One complete fit; writes the result fields only when it completes. An
  // observer, when given, watches the fit and may end it (FitObserver).
  // observation_weights, when not empty, gives observation n the weight wₙ
  // (finite, ≥ 0, not all 0; for Gaussian fits summing to at least 1), which
  // counts it wₙ times: Gaussian fits multiply its noise precision by wₙ,
  // Bernoulli fits its log likelihood. Weights that are all 1 are no weights.
  void Inference(const arma::mat& basis, const arma::vec& targets, FitObserver* observer = nullptr,
                 const arma::vec& observation_weights = arma::vec());

  // The same fit without copying the basis once more: the caller fills the
  // first n_cols columns of WorkingBasisStorage(n_rows, n_cols) with its basis
  // and hands the matrix over; the fit scales it in place.
  arma::mat WorkingBasisStorage(arma::uword n_rows, arma::uword n_cols) const;
  void InferenceOnStorage(arma::mat&& storage, const arma::vec& targets,
                          FitObserver* observer = nullptr,
                          const arma::vec& observation_weights = arma::vec());

  // Gives the observer of the fit in progress its chance to abandon the fit.
  // One clock read unless the observer is due, so the steps call it between
  // any two pieces of work that may take a few milliseconds each.
  void CheckForInterrupt() { interrupt_clock_.Tick(); }

  // A progress line of the fit, written only when `verbose` is set: to the
  // observer of the fit when there is one, else to standard output.
  void Progress(const std::string& line);

  // The same Gaussian fit from the Gram statistics of the basis X (N×D) and the
  // targets t: gram = XᵀX, basis_targets = Xᵀt, basis_sums = Xᵀ1,
  // targets_sum = Σt, targets_squared_norm = tᵀt and n_samples = N, in memory
  // and time that do not depend on N. The results equal those of Inference on
  // X and t up to rounding. The caller may instead fill the first rows and
  // columns of GramStorage(D, D) with gram and hand it over.
  void InferenceFromGram(const arma::mat& gram, const arma::vec& basis_targets,
                         const arma::vec& basis_sums, double targets_sum,
                         double targets_squared_norm, double n_samples,
                         FitObserver* observer = nullptr);
  arma::mat GramStorage(arma::uword n_rows, arma::uword n_cols) const;
  // statistics_roundoff: the unit roundoff of the arithmetic that summed the
  // statistics, up to which they may break the bounds that real data obey.
  void InferenceFromGramStorage(arma::mat&& storage, const arma::vec& basis_targets,
                                const arma::vec& basis_sums, double targets_sum,
                                double targets_squared_norm, double n_samples,
                                FitObserver* observer = nullptr,
                                double statistics_roundoff = 0x1p-53);

  // The fit on prepared data (unit-norm columns, bias column last): the
  // iterations, then the results mapped back to the caller's columns, whose
  // norms are `scales`.
  void Fit(const BasisStatistics& data, const arma::vec& scales);

  // The steps of a fit. Each reads the data through BasisStatistics; the forms
  // that take the basis matrix and the targets wrap them in a BasisMatrix and
  // run the same step. Where a form takes a candidate's column as well, that is
  // column `index` of the basis, which the step reads from there.
  ModelState Initialize(const BasisStatistics& data, double& log_marginal_likelihood,
                        arma::vec& gamma);
  ModelState Initialize(const arma::mat& basis, const arma::vec& basis_targets,
                        const arma::vec& targets, double& log_marginal_likelihood,
                        arma::vec& gamma);

  FullStatisticsResult ComputeFullStatistics(const BasisStatistics& data, const arma::mat& phi,
                                             const arma::uvec& relevant_idx,
                                             const arma::mat& basis_t_phi, const arma::vec& mu,
                                             const arma::vec& alpha, double beta);
  FullStatisticsResult ComputeFullStatistics(const arma::mat& basis, const arma::mat& phi,
                                             const arma::vec& targets,
                                             const arma::uvec& relevant_idx,
                                             const arma::mat& basis_t_phi,
                                             const arma::vec& basis_targets, const arma::vec& mu,
                                             const arma::vec& alpha, double beta);

  // The gains and codes of every candidate's action (zero-filled, then scored).
  void ScoreCandidates(ModelState& state, arma::vec& gains, ActionCodes& actions);

  // The action of an iteration from the scores: the bias column is left alone,
  // the preferences zero the gains of the kinds they set aside, the largest
  // gain wins (ties to the lowest index), and the termination rule turns an
  // action that gains nothing, or a negligible re-estimation while no deletion
  // is on offer, into Terminate. Writes the exclusions into gains and actions.
  ActionChoice ChooseAction(const ModelState& state, arma::vec& gains, ActionCodes& actions) const;

  void EvaluateReestimates(ModelState& state, arma::vec& gains, ActionCodes& actions);
  void EvaluateDeletions(ModelState& state, arma::vec& gains, ActionCodes& actions);
  void EvaluateAdditions(ModelState& state, arma::vec& gains, ActionCodes& actions);

  void ProcessAlignmentChecks(ModelState& state, Action& action, arma::uword index,
                              const BasisStatistics& data, std::int32_t& deferrals);
  // The same check for candidate `index` with basis column `column`; with
  // observation_weights c (Bernoulli fits) the cosine is read in the inner
  // product xᵀdiag(c)y, as the fit does.
  void ProcessAlignmentChecks(ModelState& state, Action& action, arma::uword index,
                              const arma::vec& column, std::int32_t& deferrals,
                              const arma::vec& observation_weights = arma::vec());

  void PerformAction(ModelState& state, Action action, arma::uword position, arma::uword index,
                     double new_alpha, const BasisStatistics& data, std::int32_t& added,
                     std::int32_t& deleted, std::int32_t& reestimated);
  void PerformAction(ModelState& state, Action action, arma::uword position, arma::uword index,
                     double new_alpha, const arma::mat& basis, const arma::vec& column,
                     std::int32_t& added, std::int32_t& deleted, std::int32_t& reestimated);
  void ReestimateBasis(ModelState& state, arma::uword position, double new_alpha);
  void DeleteBasisFunction(ModelState& state, arma::uword position);
  void AddBasisFunction(ModelState& state, arma::uword index, double new_alpha,
                        const BasisStatistics& data);
  void AddBasisFunction(ModelState& state, arma::uword index, double new_alpha,
                        const arma::mat& basis, const arma::vec& column);

  void UpdateAfterAction(ModelState& state, Action action, const BasisStatistics& data,
                         double& log_marginal_likelihood, arma::vec& gamma,
                         double& delta_log_marginal, std::int32_t& likelihood_updates);
  void UpdateAfterAction(ModelState& state, Action action, const arma::mat& basis,
                         const arma::vec& targets, const arma::mat& basis_targets,
                         double& log_marginal_likelihood, arma::vec& gamma,
                         double& delta_log_marginal, std::int32_t& likelihood_updates);

  // Gaussian fits: MacKay's noise re-estimate β' = (N − Σγ)/‖t − Φμ‖², capped
  // at 10⁶/var(t); empty where it is no noise precision (a perfect fit gives
  // β' = ∞, Σγ ≥ N a negative β').
  std::optional<double> ReestimatedBeta(const ModelState& state, const BasisStatistics& data,
                                        const arma::vec& gamma) const;
  // Whether β → new_beta moves ln β beyond rounding (10⁻⁶), so that the
  // statistics must be rebuilt.
  static bool BetaChangeNeedsRebuild(double new_beta, double beta);
  // Gaussian fits: the posterior and every candidate's statistics from scratch
  // at the state's α and β, with L and γ of the rebuilt model.
  void RebuildStatistics(ModelState& state, const BasisStatistics& data,
                         double& log_marginal_likelihood, arma::vec& gamma,
                         std::int32_t& likelihood_updates);

  void MaybeUpdateBeta(ModelState& state, const BasisStatistics& data,
                       double& log_marginal_likelihood, arma::vec& gamma,
                       std::int32_t& likelihood_updates, std::int32_t iteration, Action& action);
  void MaybeUpdateBeta(ModelState& state, const arma::mat& basis, const arma::vec& targets,
                       const arma::mat& basis_targets, double& log_marginal_likelihood,
                       arma::vec& gamma, std::int32_t& likelihood_updates, std::int32_t iteration,
                       Action& action);

  // Options, fixed at construction.
  Likelihood likelihood;
  std::int32_t iterations;
  bool verbose;
  bool use_bias;
  bool fixed_noise;
  std::optional<double> noise_std;
  bool prioritize_addition;
  bool prioritize_deletion;
  // Set before a fit; the raw module's fits keep Schedule::Exact.
  Schedule schedule = Schedule::Exact;
  // Bernoulli rebuilds whose L falls below this floor stop after the mode
  // search, leaving the model's statistics as they were: the fast schedule
  // undoes such a step, and the pass over the basis would go unused. The
  // default never stops one.
  double rebuild_floor = -arma::datum::inf;
  // Fast Gaussian fits take single actions instead of joint polishes above
  // this many relevant functions. Tests lower it to reach that path on small
  // problems.
  arma::uword polish_cap = kPolishCap;

  // Results of the last successful fit, for the caller's unscaled columns.
  arma::uvec relevant_idx;
  arma::vec mean;
  arma::mat covariance;
  arma::vec alpha;
  double beta = 0.0;
  std::int32_t n_iter = 0;
  std::int32_t status = 0;
  arma::vec log_marginal_likelihood_trace;
  // Bernoulli fits: posterior mode searches of the last fit, and how many of
  // them Newton's method left to L-BFGS.
  std::int32_t mode_searches = 0;
  std::int32_t lbfgs_mode_searches = 0;
  // How the last successful fit got there: its performed actions, and whether
  // its observer ended it before the termination rule or the cap did.
  std::int32_t n_added = 0;
  std::int32_t n_deleted = 0;
  std::int32_t n_reestimated = 0;
  bool stopped_by_observer = false;
  // Its rebuilds, noise updates and polishes.
  FitCounts fit_counts;

 private:
  // A warning line of the fit, to the observer when there is one, else to
  // standard output.
  void Warn(const std::string& line);

  // Gaussian fits: recomputes the log marginal likelihood of the final model
  // and, where the running value has drifted from it beyond rounding, replaces
  // the running value (with a warning when the drift is material).
  void ConfirmFinalEvidence(ModelState& state, const BasisStatistics& data,
                            double& log_marginal_likelihood);

  // Gaussian fits: the statistics rebuilt after an action whose predicted gain
  // would lift L above what any model can reach, and the true change of L.
  void RecomputeAfterImpossibleGain(ModelState& state, const BasisStatistics& data,
                                    double log_marginal_likelihood, arma::vec& gamma,
                                    double& delta_log_marginal);

  // Set for the duration of a fit only.
  FitObserver* observer_ = nullptr;
  // Rebuilds of the fit in progress; a step that is undone keeps its rebuild.
  std::int32_t rebuilds_in_fit_ = 0;
  InterruptClock interrupt_clock_{nullptr};
  // The K×M product BᵀΦU⁻¹ of the Gaussian rebuilds, kept between them: a
  // fresh one of several megabytes per rebuild costs its page faults again.
  arma::mat rebuild_projection_;

  // The addition of candidate `index`, given h = Bᵀb_i (Gaussian fits; empty
  // otherwise) and its column b_i (empty when the fit holds no rows).
  void AddWithProducts(ModelState& state, arma::uword index, double new_alpha,
                       const arma::vec& basis_t_column, const arma::vec& column);
};

// Moves the posterior (μ, Σ) and the candidate factors (S, Q, s, q, θ and the
// weighted cross products) of a rebuild into the state. The logistic weights,
// γ and L are left to the caller, which decides what else the rebuild replaces.
void AdoptStatistics(Lumora::ModelState& state, Lumora::FullStatisticsResult& statistics);

// The factors s, q and θ = q² − s of every candidate from its S and Q after an
// incremental update: s = αS/(α − S) and q = αQ/(α − S) for the relevant
// functions, s = S and q = Q for the others.
void DeriveFactors(Lumora::ModelState& state);

}  // namespace lumora

#endif  // VANDREL_CORE_LUMORA_HPP
