// The explicit embedded Runge-Kutta 5(4) pair of Dormand and Prince, with a
// quartic continuous extension: the method of the free-stepping solver
// (ode/solver.hpp).
#pragma once

namespace ode {

// The method's coefficients, in the real type.  Written as fractions; a float
// coefficient is the double quotient rounded once.
template <class Real>
struct dormand_prince {
    static constexpr Real q(long long num, long long den) {
        if constexpr (sizeof(Real) >= sizeof(double))
            return static_cast<Real>(num) / static_cast<Real>(den);  // exact operands up to 2^53
        else
            return static_cast<Real>(static_cast<double>(num) / static_cast<double>(den));
    }
    // Nodes.
    static constexpr Real c2 = q(1, 5), c3 = q(3, 10), c4 = q(4, 5), c5 = q(8, 9);
    // Coupling coefficients, row by row (stage 7 uses the weights b).
    static constexpr Real a21 = q(1, 5);
    static constexpr Real a31 = q(3, 40), a32 = q(9, 40);
    static constexpr Real a41 = q(44, 45), a42 = q(-56, 15), a43 = q(32, 9);
    static constexpr Real a51 = q(19372, 6561), a52 = q(-25360, 2187), a53 = q(64448, 6561), a54 = q(-212, 729);
    static constexpr Real a61 = q(9017, 3168), a62 = q(-355, 33), a63 = q(46732, 5247), a64 = q(49, 176),
                          a65 = q(-5103, 18656);
    // Fifth-order weights (b2 = b7 = 0).
    static constexpr Real b1 = q(35, 384), b3 = q(500, 1113), b4 = q(125, 192), b5 = q(-2187, 6784), b6 = q(11, 84);
    // Fifth- minus fourth-order weights: the local error estimate.
    static constexpr Real e1 = q(71, 57600), e3 = q(-71, 16695), e4 = q(71, 1920), e5 = q(-17253, 339200),
                          e6 = q(22, 525), e7 = q(-1, 40);
    // Continuous extension: y(t0 + theta h) = y0 + h sum_i w_i(theta) k_i with
    // w_1 = theta + d12 theta^2 + d13 theta^3 + d14 theta^4 and, for i >= 3,
    // w_i = di2 theta^2 + di3 theta^3 + di4 theta^4 (w_2 = 0).  The quartics satisfy
    // every order condition up to order four for all theta, w(1) = b and
    // w'(0) = e_1, w'(1) = e_7 (y and f match at both ends); of the one-parameter
    // family left, this member minimises the integral over [0, 1] of the sum of
    // the squared order-five residuals.  The solver sums the same polynomials
    // by powers of theta (column j of d gives the theta^(j+2) coefficient).
    static constexpr Real d[7][3] = {
        {q(-5445583501, 1906489248), q(5866773463, 1906489248), q(-8615642635, 7625956992)},
        {0, 0, 0},
        {q(89135315800, 22103359719), q(-46184035200, 7367786573), q(59346421300, 22103359719)},
        {q(-1212282975, 317748208), q(9756105725, 953244624), q(-7331539775, 1270992832)},
        {q(89886441393, 33681310048), q(-223205090967, 33681310048), q(489842390115, 134725240192)},
        {q(-204113613, 139014841), q(1443133571, 417044523), q(-1034906345, 556059364)},
        {q(28566882, 19859263), q(-76993027, 19859263), q(48426145, 19859263)},
    };

    static void dense_weights(Real theta, Real w[7]) {
        for (int i = 0; i < 7; ++i)
            if (i != 1) w[i] = theta * theta * (d[i][0] + theta * (d[i][1] + theta * d[i][2]));
        w[0] = w[0] + theta;
        w[1] = 0;  // stage 2 has no weight
    }
};

}  // namespace ode
