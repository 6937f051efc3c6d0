/*
 * flowtrace_model.h - what a node field's coordinates mean beyond flat
 * axes: the field model (ft_field_model, passed in gk_options.field_model)
 * of ft_advect, ft_node_velocity and ft_flow_map (flowtrace_fields.h) and
 * ft_ftle (flowtrace_ftle.h), and what each of its choices changes in the
 * arithmetic of flowtrace_fields.h, to the last bit. Included by
 * flowtrace_fields.h; standalone (part of libflowtrace's extended
 * interface, see gridkernels.h).
 *
 * It builds on the sections "Axes, positions and components",
 * "Interpolation, to the last bit" and "Steps" of flowtrace_fields.h:
 * where it says "as above" of locating, cells, fractions or time, those
 * are meant.
 *
 * Field models: degrees on a sphere, periodic axes, coasts, depth, curvilinear grids, C-grids
 * -------------------------------------------------------------------------------------------
 * Without a field model (gk_options.field_model NULL, or one of the
 * defaults) everything flowtrace_fields.h says holds as written: flat
 * axes, velocities in axis units per time unit, NaN cells. A model
 * (ft_field_model below) changes what follows, each to the last bit:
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
 */
#ifndef FLOWTRACE_MODEL_H
#define FLOWTRACE_MODEL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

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
 (see "Curvilinear grids" above):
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
 * per unit of time, and every method of flowtrace_fields.h steps it with
 * the same rules and bits. ft_flow_map does not take it (its field must be given).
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
 * every step does (flowtrace_fields.h, "Steps").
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

#ifdef __cplusplus
}
#endif

#endif /* FLOWTRACE_MODEL_H */
