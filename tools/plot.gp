# Four panels of a descent from a trajectory file in the plain layout:
#   gnuplot -e "file='fall.dat'; out='descent.png'" tools/plot.gp
# file and out default to fall.dat and descent.png.
if (!exists("file")) file = "fall.dat"
if (!exists("out")) out = "descent.png"

g0 = 9.80665      # m/s^2, standard gravity
r_earth = 6378.0  # km

# The parachute point (first altitude at 5 km or less) and the last point.
found = 0
stats file using (found == 0 && $6 <= 5.0 ? (found = 1, chute_t = $1, chute_x = $2, chute_y = $3, \
                  chute_alt = $6, chute_v = $7, chute_a = $8/g0) : 0, \
                  last_t = $1, last_x = $2, last_y = $3, last_alt = $6, last_v = $7, last_a = $8/g0) nooutput

set terminal pngcairo size 1100,800 font ",9"
set output out
set multiplot layout 2,2 title sprintf("Descent recorded in %s: %d records, %.1f s", file, STATS_records, last_t) font ",12"
set grid
set key top right
set xlabel "time (s)"

set title "Altitude"
set ylabel "altitude (km)"
plot file using 1:6 with lines lw 1.5 title "altitude", \
     (found ? '+' : 1/0) using (chute_t):(chute_alt) every ::0::0 with points pt 7 ps 1.5 title "parachute", \
     '+' using (last_t):(last_alt) every ::0::0 with points pt 5 ps 1.2 title "last record"

set title "Speed"
set ylabel "speed (m/s)"
plot file using 1:7 with lines lw 1.5 title "speed", \
     (found ? '+' : 1/0) using (chute_t):(chute_v) every ::0::0 with points pt 7 ps 1.5 title "parachute", \
     '+' using (last_t):(last_v) every ::0::0 with points pt 5 ps 1.2 title "last record"

set title "Acceleration (gravity plus drag)"
set key top left
set ylabel "acceleration (g = 9.80665 m/s^2)"
plot file using 1:($8/g0) with lines lw 1.5 title "acceleration", \
     (found ? '+' : 1/0) using (chute_t):(chute_a) every ::0::0 with points pt 7 ps 1.5 title "parachute", \
     '+' using (last_t):(last_a) every ::0::0 with points pt 5 ps 1.2 title "last record"

set title "Path in the orbital plane"
set xlabel "x (km)"
set ylabel "y (km)"
set size ratio -1
set xrange [-9500:9500]
set yrange [-9500:9500]
set xtics 3000
set ytics 3000
set key bottom right samplen 2 font ",8"
set parametric
set trange [0:2*pi]
set samples 400
plot r_earth*cos(t), r_earth*sin(t) with lines lc rgb "#3070b0" title "Earth's surface (6378 km)", \
     file using 2:3 with lines lw 1.5 lc rgb "#d04010" title "path", \
     (found ? '+' : 1/0) using (chute_x):(chute_y) every ::0::0 with points pt 7 ps 1.5 lc rgb "black" title "parachute", \
     '+' using (last_x):(last_y) every ::0::0 with points pt 5 ps 1.2 lc rgb "#208020" title "last record"
unset parametric
unset multiplot
