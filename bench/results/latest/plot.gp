set terminal pngcairo size 1100,480 font ",10"
set output "bench/results/latest/plot.png"
set multiplot layout 1,2
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set key top center horizontal
set grid ytics
set yrange [0:1.3]
set title "relative to nginx reverse proxy (= 1)"
set xtics rotate by -20
plot for [i=2:6] "bench/results/latest/plot.dat" using i:xtic(1) title columnheader(i)
set title "RSS per idle TLS connection (KiB, lower is better)"
set yrange [0:*]
unset key
plot "bench/results/latest/idle.dat" using 2:xtic(1) lc rgb "#4477aa"
unset multiplot
