# Work-precision diagram from bench/work_precision's data file: the error at
# the end against derivative evaluations, log-log, one panel per problem and
# one line per method.  From the root of the source tree:
#   gnuplot docs/work-precision.gp
# or with other files: gnuplot -e "data='wp.dat'; out='wp.png'" docs/work-precision.gp
if (!exists("data")) data = "docs/work-precision.dat"
if (!exists("out")) out = "docs/work-precision.png"

problems = "arenstorf two_body descent van_der_pol"
titles = "'Arenstorf orbit, one period' 'Two-body orbit, e = 0.5, three periods' \
'Descent in double, 1 s output grid' 'Van der Pol, {/Symbol m} = 1, to t = 20'"
ylabels = "'distance from the start' 'distance from the start' \
'touchdown point error (km)' 'error at t = 20'"
methods = "rkf45 cash_karp dopri5 solver"
labels = "'ode::rkf45 (lands on outputs)' 'Boost Cash-Karp 5(4) (lands on outputs)' \
'Boost Dormand-Prince 5 (dense output)' 'ode::solver (dense output)'"
colours = "'#1b9e77' '#7570b3' '#d95f02' '#e7298a'"
# The errors at which the goals compare the solver with Boost's dense output.
goal_a(p) = p == 1 ? 1.0e-4 : 1.0e-3
goal_b(p) = p == 1 ? 1.0e-8 : 1.0e-6

set terminal pngcairo size 1200,900 font ",9"
set output out
set multiplot layout 2,2 title "Work-precision: error against derivative evaluations, tolerances 1e-3 to 1e-14" font ",12"
set logscale xy
set format x "10^{%L}"
set format y "10^{%L}"
set grid
set key bottom left
set xlabel "derivative evaluations"
do for [p = 1:4] {
    set title word(titles, p)
    set ylabel word(ylabels, p)
    unset arrow
    if (p == 1 || p == 3) {
        set arrow from graph 0, first goal_a(p) to graph 1, first goal_a(p) nohead dt 2 lc rgb "#999999"
        set arrow from graph 0, first goal_b(p) to graph 1, first goal_b(p) nohead dt 2 lc rgb "#999999"
    }
    plot for [m = 1:4] data index (4 * (p - 1) + m - 1) using 4:5 with linespoints \
         lw 1.5 pt 7 ps 0.6 lc rgb word(colours, m) title word(labels, m)
}
unset multiplot
