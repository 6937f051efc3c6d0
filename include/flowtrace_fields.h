/*
 * flowtrace_fields.h - advect particles through velocity given at grid
 * nodes: 2-D or 3-D, steady or a series of snapshots in time, on axes in
 * physical coordinates (included by flowtrace.h, or on its own; part of
 * libflowtrace's extended interface, see gridkernels.h).
 *
 * Axes, positions and components
 * ------------------------------
 * A field has ndim = 2 or 3 axes, in the order numpy and CF data have them:
 * (y, x) or (z, y, x). A position is given in that order, so a particle of
 * a 3-D field is three doubles (z, y, x). The velocity components are u
 * (moves x), v (moves y) and w (moves z, 3-D only), in physical units of
 * the axes per unit of time.
 *
 * Each axis has n >= 2 nodes, either uniform (node i at origin + i*spacing,
 * spacing finite and nonzero with 1/spacing finite, negative for a
 * descending axis) or at the
 * coordinates of a strictly monotone array (ascending or descending, any
 * spacing). Node values are stored as float32 or float64 (FT_FLOAT32,
 * FT_FLOAT64); every computation is in double (a float32 value converts
 * exactly).
 *
 * Snapshot layout. A snapshot of one component is addressed by a pointer to
 * its node (0, 0[, 0]) and one stride per axis, in elements (not bytes),
 * shared by all components and snapshots: the node (i, j) of a 2-D field is
 * at p[i*strides[0] + j*strides[1]], the node (i, j, k) of a 3-D field at
 * p[i*strides[0] + j*strides[1] + k*strides[2]]. Strides may be negative
 * or zero (a broadcast axis); a C-ordered (z, y, x) array has strides
 * (ny*nx, nx, 1).
 *
 * Time
 * ----
 * A steady field has n_times = 0 and one snapshot per component. An
 * unsteady field is a series of n_times >= 2 snapshots at the strictly
 * increasing finite times[0 .. n_times-1], each interval's length and its
 * inverse finite; between the two snapshots that
 * bracket a time the velocity is linear in time. The series' time range is
 * [times[0], times[n_times-1]]; nothing is ever extrapolated beyond it.
 *
 * Time interval k is [times[k], times[k+1]], k = 0 .. n_times-2. A particle
 * moving forward at time t uses the interval with times[k] <= t <
 * times[k+1]; moving backward, the one with times[k] < t <= times[k+1]. No
 * step ever crosses a snapshot time (a step that would is shortened to land
 * on it exactly), so every step reads exactly the two snapshots k and k+1 of
 * its interval and nothing else.
 *
 * Window. The caller need not hold the whole series in memory: the field
 * holds a window of window_count consecutive snapshots, window_first ..
 * window_first + window_count - 1 (pointer e of u, v, w is snapshot
 * window_first + e), while times lists the whole series. A particle whose
 * next step needs an interval the window lacks pauses with FT_NEED_WINDOW,
 * and the call reports, in the state, the snapshots that the waiting
 * particles need (ft_advect_state.need_first, need_last). Calling again
 * with the same state and a window holding them goes on where each particle
 * paused. Because a step depends only on its own interval's two snapshots
 * and on the particle's own state, the results (positions, times, reasons,
 * steps, step sizes, trajectories) are bit-identical to one call with the
 * whole series in memory, for every sequence of windows. (A call with a
 * state, no budget and no trajectories goes through a long window that way
 * itself, a few snapshots at a time, so that every particle crosses an
 * interval while its data is in cache; the results are the same bits.)
 *
 * Interpolation, to the last bit
 * ------------------------------
 * Every operation below is rounded to double on its own, in exactly the
 * grouping written (no fused multiply-add), so results are the same bit for
 * bit on every build, thread count, vector path and processor.
 *
 *   lerp(a, b, f) = a + (b - a) * f
 *
 * Locating a coordinate p on an axis of n nodes gives a cell i in
 * [0, n-2] and a fraction f:
 *   uniform axis:    g = (p - origin) * r, with r = 1.0 / spacing formed
 *                    once per call. p is inside when 0 <= g <= n-1 (NaN is
 *                    outside); i = floor(g), but n-2 when g = n-1; f = g - i.
 *   coordinate axis: c = coords. p is inside when it lies between c[0] and
 *                    c[n-1] inclusive (NaN is outside); i is the largest
 *                    index <= n-2 whose c[i] is at or before p along the
 *                    axis' direction (c[i] <= p ascending, c[i] >= p
 *                    descending); f = (p - c[i]) * (1.0 / (c[i+1] - c[i])).
 * A position is inside the domain when every coordinate is inside its axis.
 *
 * The value of a component at a located position in one snapshot, with a
 * the node values (indices relative to the cell's first node):
 *   2-D (y, x): lerp(lerp(a[0][0], a[0][1], fx), lerp(a[1][0], a[1][1], fx), fy)
 *   3-D (z, y, x): with  e(dz, dy) = lerp(a[dz][dy][0], a[dz][dy][1], fx),
 *        lerp(lerp(e(0,0), e(0,1), fy), lerp(e(1,0), e(1,1), fy), fz)
 * A NaN at any node of the cell therefore gives NaN velocity everywhere in
 * the cell (land masks are NaN).
 * Unsteady: at time tau in interval k, with s_k and s_k1 the values in
 * snapshots k and k+1,
 *   ft = (tau - times[k]) * (1.0 / (times[k+1] - times[k])),
 *   value = lerp(s_k, s_k1, ft).
 *
 * Field models: degrees on a sphere, periodic axes, coasts, depth, curvilinear grids
 * ---------------------------------------------------------------------------------
 * Without a field model (gk_options.field_model NULL, or one of the
 * defaults) everything above holds as written: flat axes, velocities in
 * axis units per time unit, NaN cells. A model (ft_field_model below)
 * changes what follows, each to the last bit:
 *
 * Periodic axes. Axis d is periodic when bit d of model->periodic is set
 * (bit 0 the first axis in position order: z of (z, y, x), y of (y, x)).
 * A periodic axis must ascend. Its period P is n * spacing for a uniform
 * axis (model->period[d] 0 or exactly that) and model->period[d] for a
 * coordinate axis (finite, greater than c[n-1] - c[0]). With c0 its first
 * node (origin, or c[0]), positions along it lie in [c0, c0 + P): a
 * coordinate p outside that range is wrapped,
 *   k = floor((p - c0) * (1.0 / P)),  w = p - k * P,
 *   then w = w + P if w < c0, then w = c0 if w >= c0 + P;
 *   where w still lies outside [c0, c0 + P) (a |p| so large that k * P
 *   rounds the remainder away), w = c0 + fmod(p - c0, P) with the exact
 *   fmod, then w = w + P if w < c0, then w = c0 if w >= c0 + P,
 * and one inside it is kept as it is (w = p, every bit). Every stage
 * point is wrapped before it is located, and every end point of a step
 * before it is kept, so positions written back lie in [c0, c0 + P); a
 * start position is wrapped when the particle is traced. A periodic axis
 * has every finite coordinate inside: it is never left (NaN and
 * infinities are outside). The cell between its last node and its first
 * is interpolated like every other, with node n standing for node 0:
 *   uniform axis:    g = (w - origin) * r; i = floor(g), but n-1 when
 *                    g >= n; f = g - i; cell n-1 is the one from node n-1
 *                    to node 0.
 *   coordinate axis: i as above when w < c[n-1]; otherwise i = n-1 and
 *                    f = (w - c[n-1]) * (1.0 / ((c0 + P) - c[n-1])).
 *
 * Degrees on a sphere (mesh FT_MESH_SPHERICAL). The y axis (the last but
 * one in position order) is latitude and the x axis (the last) longitude,
 * both in degrees, and u and v are in metres per time unit (w too, and z,
 * in 3-D, in metres). Every node of the y axis must lie in [-90, 90], and
 * y must not be periodic. The velocity f(t, y) the steps use is the rate
 * of the position coordinates, dlat/dt = v / R and dlon/dt =
 * u / (R cos lat) in degrees (dz/dt = w), with the metric applied at the
 * nodes: every node value, of every snapshot, of a node whose latitude is
 * phi (node i of the y axis: origin + i * spacing, or coords[i]) is
 * turned into a rate before the interpolation above, which then reads
 * the rates in place of u and v:
 *   K      = 57.29577951308232 / R       (once per call; the double
 *                                         nearest 180/pi, R the radius)
 *   v node -> v * K
 *   u node -> (u * K) / cos_phi
 * with cos_phi = sin(x) for x = (90 - |phi|) * 0.017453292519943295 (the
 * double nearest pi/180), by a fixed sequence of basic operations:
 *   z = x * x, s = S21, then for k = 19, 17, ..., 3: s = s * z + Sk,
 *   then s = s * z + 1, cos_phi = x * s,
 * with Sk = (-1)^((k-1)/2) * (1.0 / d_k), d_k the double nearest k!
 * (within about an ulp of the exact cosine for |phi| <= 90). So the rate
 * varies linearly between nodes, as u and v do on flat axes (a solid-body
 * rotation, u = omega R cos lat, has the same rate at every node and is
 * followed exactly), and the metric costs nothing per step. A node on a
 * pole has cos_phi = 0: its u rate is infinite (NaN when u is 0 there),
 * so a cell touching a pole has NaN velocity (FT_NAN_VELOCITY).
 * ft_node_velocity gives the same rates (degrees per time unit for y and
 * x). Periodic longitude is bit 1 (2-D) or bit 2 (3-D) of periodic.
 *
 * Coasts (model->boundary, model->land). A node is land in a snapshot
 * when one of its components is NaN there, or when the land mask marks
 * it. As a cell is read, the values of its land corners are replaced,
 * per snapshot, before the metric and the interpolation (the values of
 * water corners are never changed), by the boundary rule:
 *   FT_BOUNDARY_STOP       every component NaN: a cell touching land has
 *                          NaN velocity and a particle stops with
 *                          FT_NAN_VELOCITY (without a land mask: exactly
 *                          the behaviour above).
 *   FT_BOUNDARY_NO_SLIP    every component 0.
 *   FT_BOUNDARY_FREE_SLIP  for component c (moving axis c) of land
 *                          corner J: 0 when the corner across the cell
 *                          from J along axis c is water (no flow across
 *                          the coast); otherwise the value of component c
 *                          at the first water corner next to J along
 *                          another axis, trying the last axis first (x,
 *                          then y, then z); otherwise 0.
 * So under free-slip the velocity across a coast falls linearly to 0 at
 * the land nodes while the velocity along it keeps the water's value: a
 * particle in onshore flow slows as it nears the land and slides along
 * the coast. A cell whose corners are all land has velocity 0.
 *
 * Depth (model->vertical FT_W_UP, 3-D): z is depth, positive down, on
 * levels as uneven as any coordinate axis, and w is positive up: every
 * node value of w is negated as a cell is read, after the coast's rule,
 * so that dz/dt = -w.
 *
 * Curvilinear grids (model->node_y, model->node_x). The (y, x) nodes lie
 * at arbitrary places forming a logically rectangular grid: node (i, j) at
 * Y(i, j), X(i, j) (the model's arrays), for every level of a 3-D field
 * (its z axis is an axis as above). The field's y and x axes are then
 * index axes (coords NULL, origin 0, spacing 1: only their n are read),
 * and positions (y, x) are in the units of the nodes (degrees on a
 * sphere). Cell (i, j), i <= ny-2, j <= nx-2, has the corners
 *   q0 = node (i, j), q1 = (i, j+1), q2 = (i+1, j), q3 = (i+1, j+1),
 * and straight edges between them. Every cell must be strictly convex,
 * all turning the same way, with no corner nearly flat: with s = +1 when
 * (X(0,1)-X(0,0))*(Y(1,0)-Y(0,0)) - (Y(0,1)-Y(0,0))*(X(1,0)-X(0,0)) > 0,
 * else -1, at each corner b of every cell's path q0 -> q1 -> q3 -> q2
 * (a -> b -> c), ((bx-ax)*(cy-by) - (by-ay)*(cx-bx)) * s must exceed
 * 2^-30 * ((|bx-ax| + |by-ay|) * (|cx-bx| + |cy-by|)). (A grid whose
 * distant cells overlap, folding back over itself, is not detected; its
 * points take whichever cell the search below meets first.)
 *   Which cell holds p. With side(a, b) = (bx-ax)*(py-ay) - (by-ay)*(px-ax)
 *   (each edge's own number: the two cells beside an edge compute it from
 *   the same nodes in the same order), cell (i, j) holds p when
 *     side(q0, q1) * s >= 0  and  side(q0, q2) * s <= 0  and
 *     side(q2, q3) * s <  0  (<= 0 on the last row, i = ny-2)  and
 *     side(q1, q3) * s >  0  (>= 0 on the last column, j = nx-2).
 *   So each point lies in at most one cell (the corner condition above
 *   leaves no room for rounding to put it in two), and the domain is the
 *   cells' union, its outer edges included. The cell is thus a function of
 *   the point alone: a lane first tests the cell it located last (a
 *   particle moves a fraction of a cell per stage), then walks up to 16
 *   cells towards p (one row and/or column per edge test that fails,
 *   round the seam of a periodic x), then tests, in ascending order of
 *   i*cols+j (cols the cells of a row), the cells of p's bucket
 *   in a lookup the call builds once (the nodes' bounding box cut into
 *   about one bucket per two cells, at most 2048 x 2048, each listing the
 *   cells whose nodes' box reaches it); where the call has no memory for
 *   the lookup, every cell in that order. A point in no cell is outside
 *   the domain (FT_LEFT_DOMAIN, FT_OUTSIDE, NaN from ft_node_velocity).
 *   Fractions in the cell. With a = q0, b = q1 - q0, c = q2 - q0,
 *   d = (q3 - q2) - b (per coordinate), the bilinear map of the cell is
 *   P(xi, eta) = ((a + b*xi) + c*eta) + d*(xi*eta). It starts where its
 *   affine part (d left out) puts p, exact for a parallelogram:
 *     qy = py - ay, qx = px - ax, inv = 1 / (bx*cy - cx*by),
 *     xi = clamp((qx*cy - cx*qy) * inv), eta = clamp((bx*qy - qx*by) * inv),
 *   then three Newton steps, each:
 *     ry = P_y(xi, eta) - py,  rx = P_x(xi, eta) - px
 *     Jyx = by + dy*eta, Jye = cy + dy*xi, Jxx = bx + dx*eta,
 *     Jxe = cx + dx*xi,  inv = 1 / (Jxx*Jye - Jxe*Jyx)
 *     xi  = clamp(xi  - (Jye*rx - Jxe*ry) * inv)
 *     eta = clamp(eta - (Jxx*ry - Jyx*rx) * inv)
 *   with clamp(t) = 0 for t < 0, 1 for t > 1 (t otherwise). (On cells
 *   whose cross term d is at most a tenth of b and c, as on smooth model
 *   grids, that is the inverse to about 1e-15 of the cell.) The cell's
 *   node values are then interpolated as on axes, with fy = eta, fx = xi
 *   (the cell and fractions of "Interpolation, to the last bit"), and (3-D) fz
 *   from the z axis.
 *   Components. FT_FRAME_AXES: u and v are along x and y (east and north
 *   on a sphere). FT_FRAME_GRID: u is along the grid line of constant i
 *   through the node, v at 90 degrees to it (counterclockwise in (x, y)),
 *   and every node value is turned, as a cell is read, after the coast's
 *   rule and before the metric, by the node's direction
 *     j0 = max(j-1, 0), j1 = min(j+1, nx-1),
 *     dy = Y(i,j1) - Y(i,j0), dx = X(i,j1) - X(i,j0), on a sphere
 *     dx = dx * cos_phi (the cosine above, of phi = Y(i, j)),
 *     r = sqrt(dx*dx + dy*dy) (correctly rounded), cos = dx / r,
 *     sin = dy / r,
 *     u' = u*cos - v*sin,  v' = u*sin + v*cos.
 *   Degrees on a sphere: every node's latitude is its own Y(i, j), in
 *   [-90, 90], and its u rate is (u * K) / cos_phi of that latitude.
 *   Periodic x (a global grid: x's bit in model->periodic, and
 *   model->period[x] = P, finite, > 0): column nx is column 0 one period
 *   on, so a row has nx cells; the last, the seam (j = nx-1), has the
 *   corners q1 = node (i, 0) and q3 = node (i+1, 0), whose x it sees as
 *   X + P. Every cell, the seam's too, must meet the corner condition
 *   above and be narrower in x than P/4 (the largest minus the least of
 *   its corners' x, as it sees them, below 0.25 * P). Positions along x
 *   lie in [x0, x0 + P), x0 the least node x, wrapped as on a periodic
 *   axis with c0 = x0. Each edge test sees the point's x from the edge's
 *   first node a (q0 for the bottom and left edges, q2 for the top, q1
 *   for the right, their x as the nodes give them):
 *     px' = px + floor((ax - px) * (1.0 / P) + 0.5) * P,
 *   with the edge's second node as the cell sees it (the seam's q1, q3 a
 *   period on for its bottom and top; the right edge takes the nodes' own
 *   q1 and q3, as the left edge of the cell beyond does); the last-column
 *   rule does not apply (every column has a cell past it). The fractions
 *   take px' seen from q0 and the corners as the cell sees them. The
 *   grid-line direction at a node of column 0 or nx-1 takes its neighbour
 *   round the seam, its x a period back or on. So a particle crosses the
 *   seam as it crosses any other column.
 *   What does not compose, GK_ERR_ARGUMENT: a periodic y; FT_BOUNDARY_
 *   FREE_SLIP with FT_FRAME_AXES (the rule takes the components along the
 *   grid lines: give FT_FRAME_GRID); one of node_y, node_x NULL; a cell
 *   field (model->cells); a C-grid (FT_STAGGER_C) in 3-D or with
 *   FT_FRAME_AXES (see "C-grid velocities").
 * C-grid velocities (model->staggering FT_STAGGER_C). Each component
 * is given on the faces of the cells it flows through, as ocean models
 * store it (an Arakawa C-grid): u on the x faces, v on the y faces, w on
 * the z faces. The field's axes are the faces' coordinates: node i of the
 * x axis is the x of the i-th x face (the u points), node i of the y axis
 * the y of the v points, node i of the z axis the z of the w points; the
 * domain, locating and every cell (i.e. its index i_d along every axis d
 * and its fraction f_d) are as above, a cell lying between faces i_d and
 * i_d + 1 of every axis. Every component array has the shape of the
 * nodes and the field's strides. The array of component c (moving axis
 * c) is indexed, along c's own axis, by face, and along every other axis
 * e by centre: cell i_e has its centre at index i_e + o_e, with o_e = 1
 * where bit e of model->upper_faces is set, else 0 (index n of a periodic
 * axis is index 0). So the cell's two values of c are, with k_e = i_e +
 * o_e along every axis e other than c,
 *   lower face a0 = c[k with k_c = i_c],  upper face a1 = c[k with k_c = i_c + 1],
 * and the component there is linear in its own axis's fraction alone:
 *   value = lerp(a0, a1, f_c)        (then in time as above)
 * which keeps a flow whose face fluxes balance in each cell without
 * divergence inside the cell, and its normal component continuous
 * across faces. The two models' conventions, arrays of their own shapes
 * (ny, nx) or (nz, ny, nx), the nodes being NEMO's F points (x of glamu,
 * y of gphiv, z of gdepw) or MITgcm's G points (XG, YG, Zl):
 *   NEMO    (FT_C_NEMO_2D, FT_C_NEMO_3D): u[j, i] is the east face of
 *           T cell (j, i), v[j, i] its north face, w[k, j, i] the top of
 *           level k: cell (j, i) here is T cell (j+1, i+1), west face
 *           u[j+1, i], east u[j+1, i+1], south v[j, i+1], north
 *           v[j+1, i+1]; in 3-D level k is cell k, top w[k, j+1, i+1],
 *           bottom w[k+1, j+1, i+1], and u, v at level k.
 *   MITgcm  (FT_C_MITGCM): u[j, i] is the west face of cell (j, i), v
 *           the south face, w the top face: cell (j, i) has west u[j, i],
 *           east u[j, i+1], south v[j, i], north v[j+1, i] (and top
 *           w[k, j, i], bottom w[k+1, j, i]).
 * The last row of centres of an axis without its upper face (NEMO's
 * first, MITgcm's last) lies outside the domain; only index 0 .. n-1 of
 * every axis is read. Coasts: a face with a NaN value is land; under
 * FT_BOUNDARY_STOP a cell with a land face has NaN velocity (the particle
 * stops with FT_NAN_VELOCITY), under FT_BOUNDARY_FREE_SLIP and
 * FT_BOUNDARY_NO_SLIP a land face has value 0 (no flow through it: the
 * flow along a coast is the water face's own); land masks are not taken
 * (model->land must be NULL). Degrees on a sphere: the metric is applied
 * to the face values as a cell is read, v -> v * K and u -> (u * K) /
 * cos_phi, cos_phi the cosine above at the cell's centre latitude phi =
 * (y_i + y_(i+1)) * 0.5 of its two y nodes. Depth (FT_W_UP) negates w as
 * above, after the coast's rule.
 *   On curvilinear nodes (2-D only, model->velocity_frame FT_FRAME_GRID:
 *   u is the velocity across the faces of constant j, v across those of
 *   constant i, as ocean models give them) the corners q0 .. q3 of a cell
 *   (as in "Curvilinear grids"; the seam's q1, q3 at column 0 with x a
 *   period on) give, with X = x * cs and Y = y, cs the
 *   cosine above of the centre latitude ((y0 + y1) + (y2 + y3)) * 0.25 on
 *   a sphere and 1 on flat axes, the faces' lengths
 *     len(a, b) = sqrt((X_b - X_a)^2 + (Y_b - Y_a)^2) (correctly rounded),
 *     west (q0, q2), east (q1, q3), south (q0, q1), north (q2, q3),
 *   and the cell's area
 *     A = |(X3 - X0) * (Y2 - Y1) - (Y3 - Y0) * (X2 - X1)| * 0.5.
 *   Each face value a becomes the rate of the cell's index coordinate,
 *   (a * K) * (len / A) (K = 1 on flat axes), as the cell is read, after
 *   the coast's rule; then xi' = lerp(u_west, u_east, xi) and eta' =
 *   lerp(v_south, v_north, eta) (each in time as above), and the
 *   position's rate is the Jacobian of the cell's map P times them, with
 *   b, c, d of "Curvilinear grids" in the raw coordinates:
 *     dx/dt = (b_x + d_x*eta) * xi' + (c_x + d_x*xi) * eta'
 *     dy/dt = (b_y + d_y*eta) * xi' + (c_y + d_y*xi) * eta'
 *   (b_x, d_y: the x part of b, the y part of d).
 *   So the face fluxes (a * len) of a flow that balances in each cell keep
 *   the index-space flow free of divergence, and a rectangular cell moves
 *   a particle at the faces' values exactly as on axes.
 *
 * Steps
 * -----
 * A particle moves from its time t towards params->t1: forward when
 * t1 > t, backward when t1 < t (dir = +1 or -1; particles of one call may
 * go either way). A step of size h > 0 has the signed size hs = h * dir;
 * f(tau, y) is the velocity (components in position order) at time tau and
 * position y, and vector operations below are per component.
 *
 * Landing. Before each step, the next boundary is the nearest of t1 and,
 * for an unsteady field, the far end of the particle's time interval.
 * With rem = (boundary - t) * dir, a step of proposed size h that satisfies
 * rem <= h * (1 + 2^-16) is shortened (or stretched by that sliver) to land
 * exactly: h = rem, and the step's end time is the boundary itself;
 * otherwise the end time is t + hs. Rounding drift of repeated steps thus
 * never leaves a sliver step before a snapshot time or t1.
 *
 *   t_half = t + hs * 0.5        (the time of the middle stages)
 *   t_end  = the step's end time (above)
 *
 * FT_EULER   y' = y + k1 * hs, k1 = f(t, y).
 * FT_RK4     k1 = f(t, y)
 *            k2 = f(t_half, y + k1 * (hs * 0.5))
 *            k3 = f(t_half, y + k2 * (hs * 0.5))
 *            k4 = f(t_end,  y + k3 * hs)
 *            y' = y + (((k1 + (k2 + k2)) + (k3 + k3)) + k4) * (hs / 6)
 *            Euler and RK4 step with h = params->dt (before landing).
 * FT_HEUN    the library's controlled Heun step (flowtrace.h), in time:
 *            k1 = f(t, y), p = y + k1 * hs, k2 = f(t_end, p),
 *            a = (k1 + k2) * 0.5, m = y + a * (hs * 0.5), k3 = f(t_half, m),
 *            E = |a_x - k3_x|, replaced by |a_y - k3_y| if that is
 *            strictly greater, then by |a_z - k3_z| if that is strictly
 *            greater; r = tol / (E + tol / 100). The attempt (of size
 *            ha, after landing) is accepted when r > 1: y' = y + a * hs.
 *            Otherwise h = (0.9 * ha) * r, or (0.9 * ha) * 0.5 when
 *            r <= 0.5 or r is NaN, and the attempt is made again from the
 *            same point (landing is decided again). One step makes at most
 *            20 attempts; a step whose 20 attempts all fail ends without
 *            moving (it counts as a step, the time stays). h starts at
 *            params->dt and never grows: an accepted attempt keeps the h
 *            it started from (landing shortens only the attempt).
 * FT_RK45    Dormand–Prince 5(4), attempts of size ha (after landing):
 *            seven stages k1 .. k7 at times t + c_i * hs
 *            (c = 0, 1/5, 3/10, 4/5, 8/9; t_end for c6 = c7 = 1), stage i
 *            at y + ((..((a_i1 * k1 + a_i2 * k2) + a_i3 * k3)..)
 *            + a_i,i-1 * k_i-1) * hs over the nonzero a_ij; stage 7's
 *            point (the b_i, which are a_7i) is y'. k7 = f(t_end, y') is
 *            the next step's k1 when that step starts in the same interval
 *            (the same bits as computing it again). The constants are the
 *            doubles nearest the tableau's fractions. The error estimate
 *            per component is e = (sum in order of i of d_i * k_i) * hs
 *            over the nonzero d_i, d = b - b* (71/57600, -71/16695,
 *            71/1920, -17253/339200, 22/525, -1/40 for k1, k3 .. k7),
 *            scaled by sc = atol + rtol * max(|y|, |y'|); with q = e / sc,
 *            err = sqrt(((q_z * q_z + q_y * q_y) + q_x * q_x) / 3) (2-D:
 *            (q_y * q_y + q_x * q_x) / 2). The attempt is accepted when
 *            err <= 1. fac = 0.9 / root5(err) limited to [0.2, 5] (5 when
 *            err is 0, 0.2 when it is NaN). Accepted: the next h is
 *            ha * fac, but at least the h before landing when landing
 *            shortened the attempt, and at most dt_max. Rejected:
 *            h = ha * min(fac, 1) and the attempt is made again. h starts
 *            at params->dt.
 *            root5(x), a fifth root by basic operations only: x is limited
 *            to [2^-500, 2^500] (which leaves fac unchanged); with e the
 *            exponent of x (x = m' * 2^e, 1 <= m' < 2) and q = floor(e/5),
 *            m = x * 2^(-5q) (exact, 1 <= m < 32); y = 1 + (m - 1) * (1/31),
 *            then 8 times y = y * 0.8 + (m / ((y * y) * (y * y))) * 0.2;
 *            root5 = y * 2^q.
 * A step whose end time equals its start time (t + hs == t) is not taken:
 * the particle stops with FT_STEP_TOO_SMALL (every method). Heun and RK45
 * also stop so when a rejection leaves a size below dt_min; the particle
 * stays where the step would have started, and the state keeps that size.
 *
 * Stop reasons (uint8_t per particle; codes shared with ft_trace)
 * ----------------------------------------------------------------
 *   FT_REACHED_END    reached t1: the last step landed on it exactly.
 *   FT_MAX_STEPS      params->max_steps steps done (counted over calls).
 *   FT_LEFT_DOMAIN    a step needed a position outside the domain (a stage
 *                     point or its end point): the step is not taken, the
 *                     particle stays at that step's start, inside.
 *   FT_LEFT_TIME      unsteady: the particle reached the end of the series'
 *                     time range in its direction before t1 (it stands
 *                     exactly at times[0] or times[n_times-1]).
 *   FT_NAN_VELOCITY   a stage velocity had a NaN component: the step is
 *                     not taken, the particle stays at its start.
 *   FT_STEP_TOO_SMALL a step that would not advance the time, or (Heun,
 *                     RK45) a size below dt_min: see above.
 *   FT_OUTSIDE        not traced: the start position is outside the domain
 *                     (or NaN), or the start time is not finite or, for an
 *                     unsteady field, outside the series' time range.
 * Within a step the stages are evaluated in order, and the first that
 * fails (its point outside: FT_LEFT_DOMAIN; a NaN component:
 * FT_NAN_VELOCITY) gives the reason; then the end point is tested.
 * and the pauses, after which a later call with the state goes on:
 *   FT_RUNNING        the call's budget of steps ran out, or the call was
 *                     cancelled, before the particle stopped.
 *   FT_BUFFER_FULL    the trajectory buffer is full (the step that would
 *                     write is made again by the next call).
 *   FT_NEED_WINDOW    the next step needs snapshots the window lacks.
 * Checked in this order before each step: t == t1 (FT_REACHED_END), then
 * the end of the time range (FT_LEFT_TIME), then the step budget
 * (FT_MAX_STEPS, then FT_RUNNING), then the window (FT_NEED_WINDOW), then
 * the trajectory buffer (FT_BUFFER_FULL: a particle whose buffer is full
 * pauses before its next step). A
 * particle whose start time equals t1 stops at once with FT_REACHED_END
 * and zero steps (but FT_OUTSIDE first, when its position is outside).
 *
 * Each particle's sequence of steps, and so its result, depends only on its
 * own position, time and state, the field and the parameters: never on the
 * other particles, the thread count, the vector path or the window.
 *
 * ft_trace and ft_advect side by side
 * -----------------------------------
 * Both tracer families run on the library's one engine: seeds handed to
 * the same threads in the same guided chunks with work stealing (along a
 * curve over the field, where it is larger than the caches and the traces
 * are long), 32 in flight per thread, the cancel flag read once per round,
 * progress counted in steps. Three behaviours differ, per call, and callers may rely on
 * each:
 *   max_steps = 0   ft_trace: no iteration (every seed is written back
 *                   where it stands; no plane is read).
 *                   ft_advect: no limit (a call runs as many steps as dt
 *                   and t1 ask for).
 *   Heun on a       ft_trace: a seed between the attempts of an iteration
 *   cancel          drops them (they moved nothing) and keeps the step size
 *                   the iteration began with, so that a later call makes
 *                   that iteration again, exactly.
 *                   ft_advect: a particle between the attempts of a step
 *                   finishes the step (up to its accepted or 20th attempt)
 *                   before it pauses.
 *   seeds a cancel  ft_trace: their trajectory counts (paths->counts) are
 *   leaves          written 0, nothing else of theirs (in curve order, a
 *   unreached       seed that is not traced is settled as the order is
 *                   formed, as a complete call settles it).
 *                   ft_advect: nothing of theirs is written.
 */
#ifndef FLOWTRACE_FIELDS_H
#define FLOWTRACE_FIELDS_H

#include <stddef.h>
#include <stdint.h>

#include "flowtrace_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Storage type of the node values (ft_node_field.dtype). */
#define FT_FLOAT64 0
#define FT_FLOAT32 1

/* Methods of ft_advect (ft_advect_params.method). FT_EULER and FT_HEUN are
 * the values of ft_trace's methods of the same name (flowtrace.h). */
#define FT_RK4 3   /* classic Runge-Kutta, fixed step */
#define FT_RK45 4  /* Dormand–Prince 5(4), adaptive */

/* Stop reasons beyond ft_trace's (FT_RUNNING 0, FT_LEFT_DOMAIN 1,
 * FT_MAX_STEPS 2, FT_OUTSIDE 3, FT_BUFFER_FULL 5; ft_advect never gives
 * FT_STUCK). */
#define FT_REACHED_END 6     /* reached t1 */
#define FT_LEFT_TIME 7       /* reached the end of the series' time range */
#define FT_NAN_VELOCITY 8    /* a stage velocity was NaN */
#define FT_STEP_TOO_SMALL 9  /* the adaptive step fell below dt_min */
#define FT_NEED_WINDOW 10    /* pause: the window lacks the next interval */

/* Meshes of a field model (ft_field_model.mesh). */
#define FT_MESH_FLAT 0       /* axes in the units of u, v, w */
#define FT_MESH_SPHERICAL 1  /* y, x latitude and longitude in degrees */

/* Boundary rules at coasts (ft_field_model.boundary). */
#define FT_BOUNDARY_STOP 0       /* land is NaN: a particle stops there */
#define FT_BOUNDARY_FREE_SLIP 1  /* no flow across the coast, along it kept */
#define FT_BOUNDARY_NO_SLIP 2    /* land nodes have velocity 0 */

/* How w moves z (ft_field_model.vertical). */
#define FT_W_ALONG_Z 0  /* dz/dt = w */
#define FT_W_UP 1       /* z is depth, positive down, and w positive up: dz/dt = -w */

/* Frames of the velocity components (ft_field_model.velocity_frame). */
#define FT_FRAME_AXES 0  /* u, v along x, y (east, north) */
#define FT_FRAME_GRID 1  /* u, v along the grid lines of a curvilinear grid */

/* Where the velocity components sit (ft_field_model.staggering). */
#define FT_STAGGER_NODES 0  /* every component at the nodes (an A-grid) */
#define FT_STAGGER_C 1      /* each component on the faces it crosses (C-grid) */

/* ft_field_model.upper_faces of the two models' index conventions, in
 * position order (bit d: axis d; see "C-grid velocities" above). */
#define FT_C_MITGCM 0u     /* every face i the lower face of cell centre i */
#define FT_C_NEMO_2D 3u    /* (y, x): u, v face i the upper face of centre i */
#define FT_C_NEMO_3D 6u    /* (z, y, x): the same along y and x; w[k] the top of level k */

/* The radius of ft_field_model.earth_radius 0, in metres. */
#define FT_EARTH_RADIUS 6371000.0

/*
 * What a node field's coordinates mean (see "Field models" above), passed
 * in gk_options.field_model. The record starts with its own size, as
 * gk_options does: set it with ft_field_model_default() and change what
 * you need; fields past a caller's size take their defaults, bytes past
 * the fields this library knows must be zero.
 *   size          sizeof(ft_field_model) as the caller compiled it, at
 *                 least FT_FIELD_MODEL_SIZE_1.
 *   mesh          FT_MESH_FLAT (default) or FT_MESH_SPHERICAL.
 *   periodic      bit d set: axis d (position order) is periodic; bits at
 *                 or past ndim must be 0.
 *   reserved      must be 0.
 *   earth_radius  FT_MESH_SPHERICAL: R in metres, finite and > 0; 0 (the
 *                 default) is FT_EARTH_RADIUS. Flat: must be 0.
 *   period        per axis in position order: the period of a periodic
 *                 coordinate axis; 0 or n * spacing for a periodic uniform
 *                 axis; 0 for an axis that is not periodic; the period of
 *                 a curvilinear grid's periodic x (see "Curvilinear
 *                 grids").
 * From the second version (FT_FIELD_MODEL_SIZE_2) on, coasts:
 *   boundary      FT_BOUNDARY_STOP (default), FT_BOUNDARY_FREE_SLIP or
 *                 FT_BOUNDARY_NO_SLIP (see "Coasts" above).
 *   vertical      3-D: FT_W_ALONG_Z (default) or FT_W_UP (z is depth,
 *                 positive down, as CF's positive = "down" says, while w
 *                 is positive up, as ocean models give it): every node
 *                 value of w is negated (exactly) as a cell is read,
 *                 after the coast's rule. 2-D: must be FT_W_ALONG_Z.
 *   land          NULL (default: land is where node values are NaN), or
 *                 one byte per node, nonzero on land, at
 *                 land[i*land_strides[0] + j*land_strides[1] (+ ...)],
 *                 every node of the grid readable there; for every
 *                 snapshot.
 *   land_strides  per axis in position order, in bytes (elements).
 * From the third version (FT_FIELD_MODEL_SIZE_3) on, the field's kind:
 *   cells         NULL (default: the field is the ft_node_field the call
 *                 takes), or a cell field (ft_field of flowtrace.h) that
 *                 is the field: see "A cell field" below.
 * From the fourth version (FT_FIELD_MODEL_SIZE_4) on, curvilinear nodes
 (see "Curvilinear grids" below):
 *   node_y, node_x
 *                 NULL (default: the axes place the nodes), or both set:
 *                 the y and x coordinates of node (i, j) of the (y, x)
 *                 grid at node_y[i*node_y_strides[0] + j*node_y_strides[1]]
 *                 and node_x[i*node_x_strides[0] + j*node_x_strides[1]],
 *                 i < ny, j < nx (ny, nx the n of the field's y and x
 *                 axes), the same for every level of a 3-D field and every
 *                 snapshot; finite, every node readable there.
 *   node_y_strides, node_x_strides
 *                 in elements, per grid index (i, j); 0 0 without nodes.
 *   velocity_frame
 *                 FT_FRAME_AXES (default): u and v are the components
 *                 along x and y (east and north on a sphere);
 *                 FT_FRAME_GRID (curvilinear only): u and v are the
 *                 components along the grid lines, turned by the local
 *                 grid angle (see "Curvilinear grids").
 *   reserved2     must be 0.
 * From the fifth version (FT_FIELD_MODEL_SIZE_5) on, C-grid velocities:
 *   staggering    FT_STAGGER_NODES (default: the components at the nodes)
 *                 or FT_STAGGER_C (each on the faces it crosses: see
 *                 "C-grid velocities" above).
 *   upper_faces   FT_STAGGER_C: bit d (position order) set where, along
 *                 axis d, a component that does not move d has its
 *                 values at the centres one index further than the cells
 *                 (FT_C_NEMO_2D, FT_C_NEMO_3D, FT_C_MITGCM); bits at or
 *                 past ndim must be 0. FT_STAGGER_NODES: must be 0.
 * Any other value is GK_ERR_ARGUMENT of the call, with nothing written.
 *
 * A cell field
 * ------------
 * ft_advect and ft_node_velocity also take the cell field of the tracers
 * of flowtrace.h (eight planes of bilinear coefficients, one double per
 * cell, on n_rows x n_cols nodes): with model->cells set, the call's
 * `field` must be NULL and every other member of the model its default.
 * The field is then 2-D and steady; positions are (y, x) in index space
 * (row and column, node (i, j) at y = i, x = j), the velocity (v, u) is
 * per unit of time, and every method above steps it with the same rules
 * and bits. ft_flow_map does not take it (its field must be given).
 *   domain        n_rows >= 2 and n_cols >= 2; y is inside when
 *                 0 <= y <= n_rows - 1 and x when 0 <= x <= n_cols - 1
 *                 (NaN is outside): the closed grid, the domain of
 *                 explicit_euler.
 *   cell          i = floor(y), but n_rows - 2 when y = n_rows - 1; j
 *                 likewise along x; fy = y - i, fx = x - j (exact); the
 *                 coefficients of cell k = (n_cols - 1) * i + j.
 *   velocity      the cell field's own formula, in its grouping:
 *                   u = ((ux*fx + u0) + uy*fy) + uxy*(fy*fx)
 *                   v = ((vx*fx + v0) + vy*fy) + vxy*(fy*fx)
 *                 (ft_velocity's bits at every position inside); a NaN
 *                 coefficient gives FT_NAN_VELOCITY.
 * So one FT_EULER step of size h from (y, x) is (y + v*hs, x + u*hs),
 * hs = h * dir, with v, u that formula at (y, x), and it lands on t1 as
 * every step does (see "Steps").
 * Required with particles (or points): the eight planes; the cells'
 * count (n_rows - 1) * (n_cols - 1) must stay below 2^53. The planes are
 * read only at the cells of positions inside the domain.
 */
struct ft_field; /* the cell field of flowtrace.h */

typedef struct ft_field_model {
    uint32_t size;
    int32_t mesh;
    uint32_t periodic;
    int32_t reserved;
    double earth_radius;
    double period[3];
    int32_t boundary;
    int32_t vertical;
    const uint8_t *land;
    int64_t land_strides[3];
    const struct ft_field *cells;
    const double *node_y;
    const double *node_x;
    int64_t node_y_strides[2];
    int64_t node_x_strides[2];
    int32_t velocity_frame;
    int32_t reserved2;
    int32_t staggering;
    uint32_t upper_faces;
} ft_field_model;

/* The size of the first version of the record (size ... period). */
#define FT_FIELD_MODEL_SIZE_1 \
    ((uint32_t)(offsetof(ft_field_model, period) + 3 * sizeof(double)))
/* The size of the second version (size ... land_strides). */
#define FT_FIELD_MODEL_SIZE_2 \
    ((uint32_t)(offsetof(ft_field_model, land_strides) + 3 * sizeof(int64_t)))
/* The size of the third version (size ... cells). */
#define FT_FIELD_MODEL_SIZE_3 \
    ((uint32_t)(offsetof(ft_field_model, cells) + sizeof(void *)))
/* The size of the fourth version (size ... reserved2): curvilinear nodes. */
#define FT_FIELD_MODEL_SIZE_4 \
    ((uint32_t)(offsetof(ft_field_model, reserved2) + sizeof(int32_t)))
/* The size of the fifth version (size ... upper_faces): all the fields above. */
#define FT_FIELD_MODEL_SIZE_5 \
    ((uint32_t)(offsetof(ft_field_model, upper_faces) + sizeof(uint32_t)))

/* The defaults: flat axes, none periodic. */
static inline ft_field_model ft_field_model_default(void)
{
    ft_field_model m = {(uint32_t)sizeof(ft_field_model), FT_MESH_FLAT, 0, 0, 0.0, {0.0, 0.0, 0.0},
                        FT_BOUNDARY_STOP, FT_W_ALONG_Z, 0, {0, 0, 0}, 0,
                        0, 0, {0, 0}, {0, 0}, FT_FRAME_AXES, 0,
                        FT_STAGGER_NODES, 0};
    return m;
}

/* One axis: n nodes, uniform (coords NULL: node i at origin + i*spacing) or
 * at coords[0 .. n-1] (strictly monotone; origin and spacing ignored). */
typedef struct ft_axis {
    uint64_t n;
    double origin;
    double spacing;
    const double *coords;
} ft_axis;

/*
 * A velocity field given at grid nodes.
 *   ndim          2 (positions (y, x)) or 3 (positions (z, y, x)).
 *   dtype         FT_FLOAT64 or FT_FLOAT32: what u, v, w point to.
 *   axes          axes[0 .. ndim-1] in position order: (y, x) or (z, y, x).
 *   strides       strides[0 .. ndim-1], in elements, per axis in the same
 *                 order, shared by every component and snapshot.
 *   u, v, w       per component an array of window_count pointers (one per
 *                 snapshot of the window; steady: window_count = 1), each to
 *                 that snapshot's node (0, 0[, 0]). w is for 3-D only
 *                 (ignored, may be NULL, in 2-D).
 *   n_times       0: steady (window_first must be 0, window_count 1 and
 *                 times is not read); else the number of snapshots of the
 *                 whole series, at least 2.
 *   times         n_times strictly increasing finite times; every
 *                 interval times[i] - times[i-1] and its inverse finite.
 *   window_first, window_count
 *                 the snapshots the pointers hold: at least 1, and
 *                 window_first + window_count <= n_times. A window that is
 *                 not the whole series needs a state (ft_advect_state).
 * The caller guarantees that every node of every snapshot a pointer names
 * is readable at the offsets above; nothing else is read.
 */
typedef struct ft_node_field {
    int32_t ndim;
    int32_t dtype;
    ft_axis axes[3];
    int64_t strides[3];
    const void *const *u;
    const void *const *v;
    const void *const *w;
    uint64_t n_times;
    const double *times;
    uint64_t window_first;
    uint64_t window_count;
} ft_node_field;

/*
 * The scalars of an ft_advect call.
 *   method     FT_EULER, FT_RK4 (fixed step), FT_HEUN, FT_RK45 (adaptive).
 *   reserved   must be 0.
 *   t1         the time every particle moves towards (finite).
 *   dt         the step size (Euler, RK4) or the first step size (Heun,
 *              RK45): finite and > 0.
 *   tol        FT_HEUN: the tolerance of its step control (finite, > 0).
 *   rtol, atol FT_RK45: tolerances (finite, >= 0, not both 0).
 *   dt_min     Heun, RK45: the least step size (>= 0; 0: only a step that
 *              would not change the time stops).
 *   dt_max     RK45: the largest step size (0: no limit; else >= dt).
 *   max_steps  steps per particle over all calls; 0: no limit (a call then
 *              runs as many steps as dt and t1 ask for; the cancel flag
 *              stops it).
 * Fields a method does not use are not checked.
 */
typedef struct ft_advect_params {
    int32_t method;
    int32_t reserved;
    double t1;
    double dt;
    double tol;
    double rtol, atol;
    double dt_min, dt_max;
    uint64_t max_steps;
} ft_advect_params;

/*
 * Per-particle state that lets an advection be split over calls (a budget,
 * a cancel, full trajectory buffers, a window of snapshots), arrays of n
 * entries owned by the caller; zero-filled arrays are fresh particles.
 *   steps      steps done so far, read and written.
 *   h          the step size the next step starts with; 0 marks a particle
 *              not yet started (it starts with params->dt). Read and
 *              written.
 *   budget     at most this many steps per particle in this call; 0: no
 *              limit.
 *   need_first, need_last
 *              written by every call that succeeds or is cancelled: the
 *              lowest and the highest snapshot index that particles
 *              pausing with FT_NEED_WINDOW need (a particle in interval k
 *              needs k and k+1); both 0 when none waits.
 *   waiting    written likewise: how many particles pause with
 *              FT_NEED_WINDOW.
 * With a state, reasons are read too: a particle whose reason is not a
 * pause (FT_RUNNING, FT_BUFFER_FULL, FT_NEED_WINDOW) is skipped, none of
 * its entries written (its trajectory count is 0).
 */
typedef struct ft_advect_state {
    uint64_t *steps;
    double *h;
    uint64_t budget;
    uint64_t need_first, need_last;
    uint64_t waiting;
} ft_advect_state;

/*
 * Trajectories: every point a particle passes, in order: its start (in the
 * call that starts it, h = 0 in the state), then the point after every
 * step that moved it, with its time, exactly the doubles the advection
 * computes. A particle that is not traced (FT_OUTSIDE) lists nothing.
 * Particle s writes point i (i = 0 .. counts[s] - 1, restarting at 0 in
 * every call, so the lists of successive calls joined are the trajectory of
 * one call) at points[(s * capacity + i) * ndim + d] (d = 0 .. ndim-1 in
 * position order) and times[s * capacity + i]. A particle that would write
 * more than capacity points pauses with FT_BUFFER_FULL before its next step,
 * which the next call makes. Needs a state.
 */
typedef struct ft_advect_paths {
    double *points;     /* n * capacity * ndim doubles, written */
    double *times;      /* n * capacity doubles, written */
    uint64_t capacity;  /* points per particle, at least 1 */
    uint64_t *counts;   /* n entries, written */
} ft_advect_paths;

/*
 * ft_advect - move n particles through `field` towards params->t1.
 *   positions  n * ndim doubles, particle s at positions[s * ndim ...] in
 *              position order; read, and written with where each particle
 *              stands when it stops or pauses.
 *   times      n doubles: each particle's time, read and written likewise.
 *   reasons    n bytes, written with each particle's reason; with a state
 *              also read (see ft_advect_state).
 *   state      NULL: every particle is fresh and goes to its end in this
 *              call (then the window must be the whole series).
 *   paths      NULL: no trajectories; otherwise state is required.
 *   options    NULL: defaults (gridkernels.h). The progress counter counts
 *              steps done (the units of state->steps), each thread adding
 *              in batches while it runs (at least every 8192 of its steps,
 *              and when it stops), so that when the call returns it has
 *              grown by exactly the steps made; the cancel flag is polled
 *              between rounds of steps.
 * Written per particle: only the entries of particles the call does not
 * skip. A particle outside the domain or time range is written back
 * unchanged with FT_OUTSIDE.
 * Required pointers when n > 0: positions, times, reasons, the state's
 * steps and h, the paths' points, times and counts, and every snapshot
 * pointer (u, v, and w in 3-D, window_count each), plus coords of the
 * coordinate axes and times of an unsteady field whatever n is. field
 * is required unless the options' field model names a cell field (then
 * it must be NULL, and the eight planes are required when n > 0; see
 * "A cell field").
 * Returns GK_OK, GK_ERR_ARGUMENT (a required pointer NULL; ndim, dtype or
 * method unknown; an axis with n < 2 or n >= 2^53, a spacing or origin
 * not finite, a zero spacing or one whose inverse 1/spacing is not finite,
 * coords not strictly monotone or not finite, node offsets (strides times
 * node counts) reaching 2^53 elements; n_times 1, times not strictly
 * increasing or not finite, an interval between two times whose length or
 * inverse is not finite, a window outside the series
 * or one without a state that is not the whole series; params out of their
 * ranges; paths without a state or with capacity 0; byte counts that
 * overflow 64 bits; an invalid options record, or a field model in it that
 * is invalid or does not fit the field, see ft_field_model), GK_ERR_THREADS or
 * GK_ERR_UNSUPPORTED, with nothing written; or GK_CANCELLED: every
 * particle stands at a point of its own trace between steps, with a pause
 * reason or its final one, and, with a state, a later call goes on exactly
 * as if there had been no cancel (particles not yet reached are untouched).
 * Without a state the adaptive methods would start again with dt. Threads
 * take particles as ft_trace's take seeds: guided chunks in index order
 * into a queue per thread, large ones first and down to 32, and a thread
 * that runs out takes over the back half of another's; never more threads
 * run than there are chunks of 32 particles. Allocates nothing but the
 * worker threads (without a team) and a queue per thread (short of that
 * memory, the call runs on the calling thread alone, with the same
 * results), and, on a curvilinear grid with n > 0, its cell lookup (about
 * 8 bytes per bucket and per cell listed in one; short of that memory,
 * the cells are searched without it, with the same results); each thread
 * (the calling one too) uses about 37 KiB and at most 42 KiB of its stack
 * for the particles it has in flight, as do
 * ft_node_velocity and ft_flow_map: a host's helper thread needs a stack of
 * 48 KiB or more for them (ft_trace and the plain exports of flowtrace.h
 * need at most 18 KiB).
 */
FLOWTRACE_API gk_status ft_advect(const ft_node_field *field, const ft_advect_params *params,
                                  double *positions, double *times, uint8_t *reasons,
                                  uint64_t n, ft_advect_state *state,
                                  const ft_advect_paths *paths, const gk_options *options);

/*
 * ft_node_velocity - the interpolated velocity at n points and times: the
 * f(t, y) of the steps above, with the same bits. velocities receives
 * n * ndim doubles in position order ((v, u) or (w, v, u)); a point outside
 * the domain, or (unsteady) a time outside the series' range or in an
 * interval the window lacks, gets NaN in every component. times may be NULL
 * for a steady field. Forward interval rule (times[k] <= t < times[k+1];
 * t = times[n_times-1] uses the last interval). Status and checks as
 * ft_advect; options: threads, vector_path, cancel (progress counts points).
 */
FLOWTRACE_API gk_status ft_node_velocity(const ft_node_field *field, const double *positions,
                                         const double *times, uint64_t n,
                                         double *velocities, const gk_options *options);

/* How a method of ft_advect controls its step size
 * (ft_advect_method.step_control), which says the fields of
 * ft_advect_params it reads (see "Steps"). */
#define FT_STEP_FIXED 0       /* dt throughout: FT_EULER, FT_RK4 */
#define FT_STEP_HEUN 1        /* Heun's rule: tol, dt_min; the size only shrinks */
#define FT_STEP_ERROR_NORM 2  /* an embedded pair's error norm: rtol, atol,
                                 dt_min, dt_max */

/* One method of ft_advect, as ft_advect_method_info describes it. */
typedef struct ft_advect_method {
    int32_t method;        /* its code, for ft_advect_params.method */
    int32_t step_control;  /* FT_STEP_FIXED, FT_STEP_HEUN or FT_STEP_ERROR_NORM */
    const char *name;      /* "euler", "rk4", "heun", "rk45": static, never freed */
} ft_advect_method;

/*
 * ft_advect_method_info - the methods of ft_advect this library has, one
 * per index: index 0, 1, ... (FT_EULER, FT_RK4, FT_HEUN, FT_RK45 in this
 * version), into *out, so that a caller can list them (the Python package
 * takes its methods from here). Returns GK_OK, or GK_ERR_ARGUMENT when
 * out is NULL or index is past the last method (nothing written).
 */
FLOWTRACE_API gk_status ft_advect_method_info(uint32_t index, ft_advect_method *out);

#ifdef __cplusplus
}
#endif

#endif /* FLOWTRACE_FIELDS_H */
