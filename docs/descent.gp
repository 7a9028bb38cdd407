# Four panels of a descent from a trajectory file in the plain layout:
# altitude, speed and acceleration against time, and altitude against the
# downrange distance along the surface.
#   gnuplot -e "file='fall.dat'; out='descent.png'" docs/descent.gp
# file and out default to fall.dat and descent.png; chute_alt (km) defaults to
# the engine's parachute altitude, the built-in scenario's parachute.deploy_altitude_km.
if (!exists("file")) file = "fall.dat"
if (!exists("out")) out = "descent.png"
if (!exists("chute_alt")) chute_alt = 5.0

g0 = 9.80665      # m/s^2, standard gravity

# The Earth radius the run used, from the data: distance from the centre
# minus altitude, on the first record.
stats file using (sqrt($2**2 + $3**2) - $6) every ::0::0 nooutput
r_earth = STATS_min

# Downrange: the central angle swept record by record, times the radius.
# `advance` updates the running sum from the previous position (px, py).
advance(x, y) = (dr = dr + r_earth * atan2(px*y - py*x, px*x + py*y), px = x, py = y, dr)
stats file using 1 every ::0::0 nooutput
first_t = STATS_min
stats file using 2 every ::0::0 nooutput
first_x = STATS_min
stats file using 3 every ::0::0 nooutput
first_y = STATS_min
restart(z) = (dr = z, px = first_x, py = first_y, z)

# The parachute point (first altitude at chute_alt or less) and the last point.
found = 0
dummy = restart(0)
stats file using (d = advance($2, $3), \
                  found == 0 && $6 <= chute_alt ? (found = 1, chute_t = $1, chute_d = d, \
                  chute_alt_km = $6, chute_v = $7, chute_a = $8/g0) : 0, \
                  last_t = $1, last_d = d, last_alt = $6, last_v = $7, last_a = $8/g0) nooutput
n_records = STATS_records

# One look for each thing in every panel: the curve, the parachute point
# (a filled circle, drawn last so that it stays visible) and the last record
# (an open square around it when the two are close).
set style line 1 lw 1.5 lc rgb "#3070b0"
set style line 2 pt 7 ps 1.1 lc rgb "#d04010"
set style line 3 pt 4 ps 2.0 lw 1.5 lc rgb "black"

set terminal pngcairo size 1100,800 font ",9"
set output out
set multiplot layout 2,2 \
    title sprintf("Descent recorded in %s: %d records, t = %.1f s to %.1f s", file, n_records, \
                  first_t, last_t) noenhanced font ",12"
set grid
set key top right
set xlabel "time (s)"

set title "Altitude"
set ylabel "altitude (km)"
plot file using 1:6 with lines ls 1 title "altitude", \
     '+' using (last_t):(last_alt) every ::0::0 with points ls 3 title "last record", \
     (found ? '+' : 1/0) using (chute_t):(chute_alt_km) every ::0::0 with points ls 2 \
         title sprintf("parachute (<= %g km)", chute_alt)

set title "Speed"
set ylabel "speed (m/s)"
plot file using 1:7 with lines ls 1 title "speed", \
     '+' using (last_t):(last_v) every ::0::0 with points ls 3 title "last record", \
     (found ? '+' : 1/0) using (chute_t):(chute_v) every ::0::0 with points ls 2 title "parachute"

set title "Acceleration (gravity plus drag)"
set key top left
set ylabel "acceleration (g = 9.80665 m/s^2)"
plot file using 1:($8/g0) with lines ls 1 title "acceleration", \
     '+' using (last_t):(last_a) every ::0::0 with points ls 3 title "last record", \
     (found ? '+' : 1/0) using (chute_t):(chute_a) every ::0::0 with points ls 2 title "parachute"

set title sprintf("Altitude along the ground track (Earth radius %.0f km)", r_earth)
set key top right
set xlabel "downrange distance along the surface (km)"
set ylabel "altitude (km)"
dummy = restart(0)
plot file using (advance($2, $3)):6 with lines ls 1 title "altitude", \
     '+' using (last_d):(last_alt) every ::0::0 with points ls 3 title "last record", \
     (found ? '+' : 1/0) using (chute_d):(chute_alt_km) every ::0::0 with points ls 2 title "parachute"
unset multiplot
